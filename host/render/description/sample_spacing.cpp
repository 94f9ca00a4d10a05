// SPDX-License-Identifier: MIT
#include "description/sample_spacing.h"

#include <algorithm>
#include <cmath>

namespace orbitshade {

// Derives the distance between neighbouring samples and the measures used with it: a width of 3
// over 800 pixels at supersample 2 gives 0.001875.
WideDouble SampleSpacing(const View &view) {
  return view.width / view.pixels_wide / view.supersample;
}

double CentreMagnitude(const View &view) {
  return std::max({1.0, std::fabs(view.center.re.value()), std::fabs(view.center.im.value())});
}

bool WideDifferences(const View &view) { return SampleSpacing(view) < kMinPlainDifferenceSpacing; }

} // namespace orbitshade
