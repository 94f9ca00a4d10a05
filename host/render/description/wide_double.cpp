// SPDX-License-Identifier: MIT
#include "description/wide_double.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <mpfr.h>

#include "description/decimal.h"

namespace orbitshade {

namespace {

// Far enough out that ldexp gives zero or infinity whatever the mantissa.
constexpr std::int64_t kBeyondDoubles = 1100;

// Zero, infinity and NaN carry no meaningful exponent, so the operators give the plain double
// result of the two mantissas when either operand is one of these.
bool Special(const WideDouble &x) { return x.mantissa() == 0.0 || !std::isfinite(x.mantissa()); }

// A number of MPFR at 53 bits, freed with its scope.
struct Mpfr53 {
  // Copying is deleted because two copies of the handle would both clear the same MPFR storage.
  mpfr_t x;
  Mpfr53() { mpfr_init2(x, 53); }
  ~Mpfr53() { mpfr_clear(x); }
  Mpfr53(const Mpfr53 &) = delete;
  Mpfr53 &operator=(const Mpfr53 &) = delete;
};

} // namespace

WideDouble::WideDouble(double value) : WideDouble(Scaled(value, 0)) {}

WideDouble WideDouble::Scaled(double mantissa, std::int64_t exponent) {
  if (mantissa == 0.0 || !std::isfinite(mantissa))
    return {mantissa, 0};
  // frexp brings the mantissa into [0.5, 1) and the shift moves into the exponent: Scaled(6.0, 10)
  // becomes 0.75 with exponent 13. Equality and ordering compare the parts directly, so they
  // depend on this form.
  int k = 0;
  const double m = std::frexp(mantissa, &k);
  return {m, exponent + k};
}

double WideDouble::ToDouble() const {
  if (Special(*this))
    return mantissa_;
  // The bounds also keep the 64-bit exponent within int for the ldexp call below. Values between
  // the normal doubles and the bounds are left to ldexp, which rounds to a subnormal, zero or
  // infinity.
  if (exponent_ > kBeyondDoubles)
    return std::copysign(std::numeric_limits<double>::infinity(), mantissa_);
  if (exponent_ < -kBeyondDoubles)
    return std::copysign(0.0, mantissa_);
  return std::ldexp(mantissa_, static_cast<int>(exponent_));
}

bool WideDouble::IsNormalDouble() const {
  // |value| in [2^-1022, 2^1024) with the mantissa in [0.5, 1).
  return mantissa_ == 0.0 || (std::isfinite(mantissa_) && exponent_ >= -1021 && exponent_ <= 1024);
}

bool WideDouble::IsFinite() const { return std::isfinite(mantissa_); }

double WideDouble::Log2() const {
  if (IsNormalDouble() || !IsFinite())
    return std::log2(ToDouble());
  return std::log2(mantissa_) + static_cast<double>(exponent_);
}

double WideDouble::Log10() const {
  if (IsNormalDouble() || !IsFinite())
    return std::log10(ToDouble());
  return std::log10(mantissa_) + static_cast<double>(exponent_) * 0.30102999566398119521;
}

WideDouble WideDouble::Exp2(double x) {
  if (!std::isfinite(x))
    return std::exp2(x);
  // The fraction x - whole lies in [0, 1), so exp2 stays near 1 and the whole part goes straight
  // into the exponent: -2000.5 splits into -2001 and 0.5.
  const double whole = std::floor(x);
  return Scaled(std::exp2(x - whole), static_cast<std::int64_t>(whole));
}

WideDouble operator*(const WideDouble &a, const WideDouble &b) {
  if (Special(a) || Special(b))
    return a.mantissa_ * b.mantissa_;
  // The product of two mantissas lies in [0.25, 1) in magnitude, so it cannot underflow and is
  // rounded once; Scaled then only renormalises.
  return WideDouble::Scaled(a.mantissa_ * b.mantissa_, a.exponent_ + b.exponent_);
}

WideDouble operator/(const WideDouble &a, const WideDouble &b) {
  if (Special(a) || Special(b))
    return a.mantissa_ / b.mantissa_;
  return WideDouble::Scaled(a.mantissa_ / b.mantissa_, a.exponent_ - b.exponent_);
}

WideDouble operator+(const WideDouble &a, const WideDouble &b) {
  if (Special(a) || Special(b)) {
    // A zero operand must hand back the other one whole. Adding bare mantissas would lose its
    // exponent, turning 0 + 2^-2000 into 0.5.
    if (a.mantissa_ == 0.0 && b.mantissa_ != 0.0)
      return b;
    if (b.mantissa_ == 0.0 && a.mantissa_ != 0.0)
      return a;
    return a.mantissa_ + b.mantissa_;
  }
  const WideDouble &big = a.exponent_ >= b.exponent_ ? a : b;
  const WideDouble &small = a.exponent_ >= b.exponent_ ? b : a;
  // Shifted this far the smaller is below half the larger's last bit, and
  // the sum rounds to the larger, as it would in doubles.
  const std::int64_t shift = std::min(big.exponent_ - small.exponent_, kBeyondDoubles);
  // The smaller operand is aligned to the larger one's exponent: 1 + 0.25 is 0.5 with exponent 1
  // plus 0.5 with exponent -1, so 0.5 + 0.125 = 0.625 with exponent 1, which is 1.25.
  return WideDouble::Scaled(big.mantissa_ + std::ldexp(small.mantissa_, -static_cast<int>(shift)),
                            big.exponent_);
}

bool operator==(const WideDouble &a, const WideDouble &b) {
  return a.mantissa_ == b.mantissa_ && (a.mantissa_ == 0.0 || a.exponent_ == b.exponent_);
}

std::partial_ordering operator<=>(const WideDouble &a, const WideDouble &b) {
  if (std::isnan(a.mantissa_) || std::isnan(b.mantissa_))
    return std::partial_ordering::unordered;
  // Signs are settled first because exponents say nothing across signs or against zero.
  const int sa = (a.mantissa_ > 0) - (a.mantissa_ < 0), sb = (b.mantissa_ > 0) - (b.mantissa_ < 0);
  if (sa != sb || sa == 0)
    return sa <=> sb;
  // Same sign, both nonzero: by magnitude, reversed for negatives.
  std::partial_ordering magnitude = std::partial_ordering::equivalent;
  const bool ia = std::isinf(a.mantissa_), ib = std::isinf(b.mantissa_);
  if (ia || ib)
    magnitude = ia <=> ib;
  else if (a.exponent_ != b.exponent_)
    magnitude = a.exponent_ <=> b.exponent_;
  else
    magnitude = std::fabs(a.mantissa_) <=> std::fabs(b.mantissa_);
  return sa > 0 ? magnitude : 0 <=> magnitude;
}

std::optional<WideDouble> WideDouble::Parse(std::string_view text, std::string *why) {
  const std::string owned(text);
  char *end = nullptr;
  errno = 0;
  // strtod would skip leading blanks, so these are turned away beforehand by leaving `end` null,
  // which the next test takes as failure just like trailing characters.
  const double value = owned.empty() || std::isspace(static_cast<unsigned char>(owned[0]))
                           ? 0.0
                           : std::strtod(owned.c_str(), &end);
  if (end == nullptr || end == owned.c_str() || *end != '\0') {
    if (why != nullptr)
      *why = "is not a number";
    return std::nullopt;
  }
  // ERANGE tells a number too large for a double from the text "inf", which is accepted as an
  // infinity.
  const bool overflow = std::isinf(value) && errno == ERANGE;
  if (std::isnormal(value) || std::isnan(value) || (std::isinf(value) && !overflow))
    return WideDouble(value);
  // Zero, below the normal doubles or above them: read again, to 53 bits
  // and MPFR's exponent range.
  Mpfr53 x;
  // MPFR's flags are sticky, so an earlier underflow would otherwise be taken for this number's.
  mpfr_clear_flags();
  mpfr_strtofr(x.x, owned.c_str(), nullptr, 0, MPFR_RNDN);
  if (mpfr_underflow_p() != 0)
    return Scaled(std::copysign(0.5, value), mpfr_get_emin()); // below any reach
  // A true zero keeps strtod's value, and with it the sign of "-0".
  if (mpfr_zero_p(x.x) != 0)
    return WideDouble(value);
  long exponent = 0;
  const double mantissa = mpfr_get_d_2exp(&exponent, x.x, MPFR_RNDN);
  return Scaled(mantissa, exponent);
}

std::string WideDouble::Text() const {
  if (IsNormalDouble() || !IsFinite())
    return ShortestText(ToDouble());
  Mpfr53 x, back;
  mpfr_set_d(x.x, mantissa_, MPFR_RNDN);
  mpfr_mul_2si(x.x, x.x, static_cast<long>(exponent_), MPFR_RNDN);
  // The nearest decimal of n digits is the one to read back as this number
  // if any of n digits does.
  for (int n = 1;; ++n) {
    // MPFR's digits stand for 0.ddd times 10^power, hence the decrement below: 1.5e-400 comes back
    // as "15" with power -399 and is shown with exponent -400.
    mpfr_exp_t power = 0;
    char *digits = mpfr_get_str(nullptr, &power, 10, static_cast<std::size_t>(n), x.x, MPFR_RNDN);
    std::string significant(digits);
    mpfr_free_str(digits);
    const bool negative = significant[0] == '-';
    if (negative)
      significant.erase(0, 1);
    while (significant.size() > 1 && significant.back() == '0')
      significant.pop_back();
    std::string out = negative ? "-" : "";
    out += significant.substr(0, 1);
    if (significant.size() > 1)
      out += "." + significant.substr(1);
    const long shown = static_cast<long>(power) - 1;
    out += (shown < 0 ? "e-" : "e+") + std::to_string(shown < 0 ? -shown : shown);
    mpfr_set_str(back.x, out.c_str(), 10, MPFR_RNDN);
    // Seventeen significant digits identify any 53-bit number, so the search ends there at the
    // latest.
    if (n >= 17 || mpfr_equal_p(back.x, x.x) != 0)
      return out;
  }
}

} // namespace orbitshade
