// SPDX-License-Identifier: MIT
// A real number with a double's 53-bit significand and an exponent of its
// own, far wider than a double's: the width of a deep view, its sample
// spacing and its samples' offsets go far below the smallest double.
// Arithmetic rounds each result once to 53 bits, so wherever the operands
// and the result are normal doubles it gives the double result, bit for
// bit: a view that doubles hold computes and prints exactly as it did in
// doubles.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbitshade {

class WideDouble {
public:
  constexpr WideDouble() = default;
  WideDouble(double value); // NOLINT: every double is one

  // mantissa * 2^exponent, rounded to 53 bits if the mantissa has more.
  static WideDouble Scaled(double mantissa, std::int64_t exponent);

  // value = mantissa() * 2^exponent(), the mantissa in [0.5, 1) or zero, or
  // not finite with exponent 0.
  double mantissa() const { return mantissa_; }
  std::int64_t exponent() const { return exponent_; }

  // Rounded to a double: zero or subnormal below the normal doubles,
  // infinite above them.
  double ToDouble() const;
  // Zero, or a normal double: ToDouble() is exact.
  bool IsNormalDouble() const;
  bool IsFinite() const;

  // std::log2 and std::log10 of ToDouble() for normal doubles, so that
  // what follows from them is as before; beyond, from the parts.
  double Log2() const;
  double Log10() const;
  // 2^x, for any x a double holds.
  static WideDouble Exp2(double x);

  WideDouble operator-() const { return {-mantissa_, exponent_}; }
  friend WideDouble operator*(const WideDouble &a, const WideDouble &b);
  friend WideDouble operator/(const WideDouble &a, const WideDouble &b);
  friend WideDouble operator+(const WideDouble &a, const WideDouble &b);
  friend WideDouble operator-(const WideDouble &a, const WideDouble &b) { return a + -b; }
  WideDouble &operator*=(const WideDouble &b) { return *this = *this * b; }
  WideDouble &operator/=(const WideDouble &b) { return *this = *this / b; }

  // As doubles compare: NaN is unordered and unequal to itself, -0 == 0.
  friend bool operator==(const WideDouble &a, const WideDouble &b);
  friend std::partial_ordering operator<=>(const WideDouble &a, const WideDouble &b);

  // Text as strtod reads it, correctly rounded at any exponent; empty, with
  // `why` set (a phrase such as "is not a decimal number"), when it is not
  // a number.
  static std::optional<WideDouble> Parse(std::string_view text, std::string *why = nullptr);
  // The shortest text that reads back as the same number: a normal double's
  // as ShortestText gives it, and beyond the doubles' range the fewest
  // significant digits, in exponent form ("1.5e-400").
  std::string Text() const;

private:
  constexpr WideDouble(double mantissa, std::int64_t exponent)
      : mantissa_(mantissa), exponent_(exponent) {}
  double mantissa_ = 0.0;
  std::int64_t exponent_ = 0;
};

} // namespace orbitshade
