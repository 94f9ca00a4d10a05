// SPDX-License-Identifier: MIT
#include "description/sample_spacing.h"

namespace orbitshade {

WideDouble SampleSpacing(const View &view) {
  return view.width / view.pixels_wide / view.supersample;
}

bool WideDifferences(const View &view) { return SampleSpacing(view) < kMinPlainDifferenceSpacing; }

} // namespace orbitshade
