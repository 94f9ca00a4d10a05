// SPDX-License-Identifier: MIT
// A coordinate kept as the decimal text it was given, beside that text
// rounded to the nearest double. Deep views need digits no double holds: the
// reference orbit starts from the text, and files and pictures print it back
// digit for digit. A coordinate that a short double stands for exactly prints
// as that double's shortest text, as plain doubles always have.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "description/limits.h"

namespace orbitshade {

struct Complex {
  double re = 0.0;
  double im = 0.0;
  friend bool operator==(const Complex &, const Complex &) = default;
};

class Decimal {
public:
  Decimal() : Decimal(0.0) {}
  Decimal(double value); // NOLINT: any double is a coordinate

  // The text as a number: [+-]digits[.digits][e[+-]digits], at least one
  // digit, at most kMaxDecimalDigits of them. Empty with `why` set (a
  // phrase such as "is not a decimal number") when it is not one. A value
  // beyond the doubles' range reads as infinite, for validation to refuse.
  static std::optional<Decimal> Parse(std::string_view text, std::string *why = nullptr);

  double value() const { return value_; }
  const std::string &text() const { return text_; }

  // What files and pictures hold.
  std::string Printed() const;

  // The same number, however written.
  friend bool operator==(const Decimal &a, const Decimal &b);

private:
  Decimal(std::string text, double value) : text_(std::move(text)), value_(value) {}
  std::string text_;
  double value_;
};

// A point of the plane with decimal coordinates: the centre of a view.
struct PlanePoint {
  Decimal re, im;
  PlanePoint() = default;
  PlanePoint(Decimal re, Decimal im) : re(std::move(re)), im(std::move(im)) {}
  PlanePoint(const Complex &c) : re(c.re), im(c.im) {} // NOLINT: doubles are exact decimals
  Complex Rounded() const { return {re.value(), im.value()}; }
  friend bool operator==(const PlanePoint &, const PlanePoint &) = default;
};

// The shortest text that reads back as the same double.
std::string ShortestText(double value);

} // namespace orbitshade
