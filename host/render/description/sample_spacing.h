// SPDX-License-Identifier: MIT
// How far apart a view's samples lie, and whether plain doubles tell them
// apart: what decides between the plain and the perturbed loop, the
// narrowest view a description may ask for, and how a zoom moves its centre.
#pragma once

#include <string>

#include "description/limits.h"
#include "description/scene.h"
#include "description/wide_double.h"

namespace orbitshade {

// Plain doubles suffice while the sample spacing is at least this fraction
// of the larger of 1 and the centre's largest coordinate: some 16 rounding
// steps per sample.
inline constexpr double kPlainRelativeSpacing = 0x1p-48;
// Below this sample spacing a difference would sit near the subnormal
// doubles, where it loses digits: the perturbed loop keeps it as a double
// and an exponent of its own.
inline constexpr double kMinPlainDifferenceSpacing = 1e-307;
// The narrowest view (kMinViewWidthPower).
inline const WideDouble kMinViewWidth = *WideDouble::Parse("1e" + std::to_string(kMinViewWidthPower));

// The distance between neighbouring samples in the plane.
WideDouble SampleSpacing(const View &view);

// The larger of 1 and the centre's largest coordinate: the scale of the
// rounding step of the doubles around the view.
double CentreMagnitude(const View &view);

// Whether the perturbed loop of `view` keeps its differences with an
// exponent of their own.
bool WideDifferences(const View &view);

// Whether plain doubles tell samples `spacing` apart around a centre whose
// largest coordinate is `magnitude` (or 1, if larger).
inline bool PlainDoublesResolve(const WideDouble &spacing, double magnitude) {
  return spacing >= kPlainRelativeSpacing * (magnitude > 1.0 ? magnitude : 1.0);
}

} // namespace orbitshade
