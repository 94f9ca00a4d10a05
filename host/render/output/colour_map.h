// SPDX-License-Identifier: MIT
// From an output value to a colour: a range over the finite values of the
// picture (robust percentiles, not the extremes), a palette, and colours of
// their own for NaN and infinite values.
#pragma once

#include <vector>

#include "description/palette.h"
#include "description/scene.h"

namespace orbitshade {

// The clip_low and clip_high percentiles (0 to 100) of the finite values;
// {0, 1} when there are none, and widened when every value is the same.
ValueRange RobustRange(std::vector<double> values, double clip_low, double clip_high);

// Evenly spaced order statistics of the finite values, for a colour scale
// that spreads the values' distribution evenly over the palette.
std::vector<double> Quantiles(std::vector<double> values, int count);

class ColourMap {
public:
  // With `quantiles`, a value's position is its interpolated rank among them
  // (histogram equalisation); without, its place in the range.
  ColourMap(Palette palette, ValueRange range, int cycles, Rgb nan, Rgb infinite,
            std::vector<double> quantiles = {})
      : palette_(std::move(palette)), range_(range), cycles_(cycles), nan_(nan),
        infinite_(infinite), quantiles_(std::move(quantiles)) {}

  Rgb Map(double value) const;
  // The position in [0, 1] a finite value takes in the range, before the
  // palette.
  double Position(double value) const;
  const ValueRange &range() const { return range_; }

private:
  Palette palette_;
  ValueRange range_;
  int cycles_;
  Rgb nan_;
  Rgb infinite_;
  std::vector<double> quantiles_;
};

} // namespace orbitshade
