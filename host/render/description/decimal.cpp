// SPDX-License-Identifier: MIT
#include "description/decimal.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace orbitshade {

namespace {

// A decimal number as sign, significant digits (no leading or trailing
// zeros) and the power of ten of its first digit; zero has no digits.
struct Normal {
  bool negative = false;
  std::string digits;
  long long exponent = 0;
  friend bool operator==(const Normal &, const Normal &) = default;
};

// The exponent may have at most this many digits: ample for any view, and
// its arithmetic cannot overflow.
constexpr std::size_t kMaxExponentDigits = 7;

std::optional<Normal> Normalise(std::string_view text, std::string *why) {
  auto fail = [&](const char *reason) -> std::optional<Normal> {
    if (why != nullptr)
      *why = reason;
    return std::nullopt;
  };
  Normal n;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    n.negative = text[i++] == '-';
  std::size_t count = 0;
  bool point = false;
  long long before_point = 0; // digits ahead of the point, leading zeros dropped
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '.') {
      if (point)
        return fail("is not a decimal number");
      point = true;
    } else if (ch >= '0' && ch <= '9') {
      if (++count > kMaxDecimalDigits)
        return fail("has more than 10000 digits");
      if (n.digits.empty() && ch == '0') {
        if (point)
          --before_point;
      } else {
        n.digits += ch;
        if (!point)
          ++before_point;
      }
    } else {
      break;
    }
  }
  if (count == 0) {
    std::string word(text.substr(i));
    for (char &ch : word)
      ch = static_cast<char>(ch | 0x20);
    if (word == "inf" || word == "infinity" || word.rfind("nan", 0) == 0)
      return fail("is not a finite number");
    return fail("is not a decimal number");
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
    const std::size_t first = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Refused before it is read whole: a long exponent overflows.
      if (i - first == kMaxExponentDigits)
        return fail("has an exponent out of range");
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == first)
      return fail("is not a decimal number");
    if (negative)
      exponent = -exponent;
  }
  if (i != text.size())
    return fail("is not a decimal number");
  while (!n.digits.empty() && n.digits.back() == '0')
    n.digits.pop_back();
  n.exponent = n.digits.empty() ? 0 : before_point - 1 + exponent;
  return n;
}

} // namespace

std::string ShortestText(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

Decimal::Decimal(double value) : text_(ShortestText(value)), value_(value) {}

std::optional<Decimal> Decimal::Parse(std::string_view text, std::string *why) {
  if (!Normalise(text, why))
    return std::nullopt;
  std::string owned(text);
  // strtod rounds correctly at any length; beyond the range it gives an
  // infinity or zero, which is what the double of such a number is.
  errno = 0;
  const double value = std::strtod(owned.c_str(), nullptr);
  return Decimal(std::move(owned), value);
}

std::string Decimal::Printed() const {
  std::string shortest = ShortestText(value_);
  const auto a = Normalise(shortest, nullptr);
  const auto b = Normalise(text_, nullptr);
  return a && b && *a == *b ? shortest : text_;
}

bool operator==(const Decimal &a, const Decimal &b) {
  const auto na = Normalise(a.text_, nullptr);
  const auto nb = Normalise(b.text_, nullptr);
  return na && nb ? *na == *nb : a.text_ == b.text_;
}

} // namespace orbitshade
