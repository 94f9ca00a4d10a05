// SPDX-License-Identifier: MIT
#include "output/colour_map.h"

#include <algorithm>
#include <cmath>

namespace orbitshade {

namespace {

// Chooses how output values are scaled and turns a single value into a colour. RobustRange and
// Quantiles each work on their own copy of the values, drop NaN and infinities, and supply the two
// kinds of scale a ColourMap can use. Map sends a finite value through Position, which places it
// in [0, 1] by quantile rank or by range, wraps it over the palette cycles, and then looks it up
// in the palette.
double Percentile(std::vector<double> &values, double percent) {
  // Needs at least one value, since size() - 1 would wrap on an empty vector. Five values at 90
  // percent give rank 3.6: the fourth smallest plus 0.6 of the step to the fifth.
  const double rank = percent / 100.0 * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below),
                   values.end());
  const double a = values[below];
  if (below + 1 >= values.size())
    return a;
  // nth_element left nothing smaller after this position, so the minimum of the tail is the next
  // order statistic, without a full sort.
  const double b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1,
                                     values.end());
  return a + (b - a) * (rank - static_cast<double>(below));
}

} // namespace

ValueRange RobustRange(std::vector<double> values, double clip_low, double clip_high) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  if (values.empty())
    return {0.0, 1.0};
  ValueRange range{Percentile(values, clip_low), Percentile(values, clip_high)};
  // A range within rounding of one value is a constant picture: colouring
  // its last bits would only show rounding noise.
  const double magnitude = std::max({1.0, std::fabs(range.low), std::fabs(range.high)});
  if (!(range.high - range.low > 1e-10 * magnitude)) {
    // Keeps the width above zero, because Position divides by it. If every value is 5, the range
    // becomes 5 ± 5e-9.
    const double centre = range.low + (range.high - range.low) / 2;
    range = {centre - magnitude * 1e-9, centre + magnitude * 1e-9};
  }
  return range;
}

std::vector<double> Quantiles(std::vector<double> values, int count) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  // Position falls back to the range when it gets no quantiles.
  if (values.size() < 2 || count < 2)
    return {};
  std::sort(values.begin(), values.end());
  std::vector<double> q(static_cast<std::size_t>(count));
  // Integer division picks the indices: 3 values and a count of 5 give 0, 0, 1, 1, 2, so entries
  // can repeat.
  for (int k = 0; k < count; ++k)
    q[static_cast<std::size_t>(k)] =
        values[static_cast<std::size_t>(k) * (values.size() - 1) / static_cast<std::size_t>(count - 1)];
  return q;
}

namespace {

double Rank(const std::vector<double> &q, double value) {
  if (value <= q.front())
    return 0.0;
  if (value >= q.back())
    return 1.0;
  // The value lies strictly between front and back here, so k and k + 1 are both valid. For q =
  // {0, 0, 1, 1, 2}, 0.5 gives k = 1 and rank 1.5 / 4 = 0.375.
  const auto above = std::upper_bound(q.begin(), q.end(), value);
  const auto k = static_cast<std::size_t>(above - q.begin()) - 1;
  const double step = q[k + 1] - q[k];
  const double within = step > 0 ? (value - q[k]) / step : 0.0;
  return (static_cast<double>(k) + within) / static_cast<double>(q.size() - 1);
}

} // namespace

double ColourMap::Position(double value) const {
  const double t = quantiles_.empty()
                       ? std::clamp((value - range_.low) / (range_.high - range_.low), 0.0, 1.0)
                       : Rank(quantiles_, value);
  if (cycles_ <= 1)
    return t;
  // Repeating the palette: every cycle but the last ends just below 1, so the
  // top of the range keeps the palette's last colour.
  const double cycled = t * cycles_;
  return t >= 1.0 ? 1.0 : cycled - std::floor(cycled);
}

Rgb ColourMap::Map(double value) const {
  // Both special cases must come before Position, where an infinity would be clamped to an end of
  // the range and pass for an ordinary extreme.
  if (std::isnan(value))
    return nan_;
  if (std::isinf(value))
    return infinite_;
  return palette_.At(Position(value));
}

} // namespace orbitshade
