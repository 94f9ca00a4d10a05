// SPDX-License-Identifier: MIT
// The perturbed loop for views whose sample spacing is below the normal
// doubles. Each orbit keeps its difference from the reference as d = S w:
// w a complex double, S = 2^exponent a scale of its own, renewed whenever
// |w| leaves a wide window. An iteration is the plain-double loop's
// (perturbed_lanes.h) with w in the products and d as doubles (S w, zero
// where it is below them) where d is added to the reference, and a test of
// |w| against its window: a few operations more. Where every quantity is a
// normal double it rounds exactly as that loop does, S being a power of 2.
//
// What doubles cannot do, a fix-up does in WideDouble arithmetic: renewing
// the scale, the rebasing test where d is below the doubles, and a step
// whose reference point and difference are both so small that its
// products would fall out of them (after a rebase to an orbit's start at 0,
// or near 0 itself). It runs only when an iteration's test says it may be
// needed, which is seldom. The results do not depend on the number of
// lanes, as in the other loops.
#pragma once

#include <cstdint>

#include "engine/perturbed_lanes.h"

namespace orbitshade {

// The samples of one call as LaneWork gives them, their points being
// offsets from the centre over 2^exponent; the reference runs at the
// centre.
struct WidePerturbedWork {
  LaneWork samples;
  const ReferenceOrbit *reference;
  double center_re, center_im;
  std::int64_t exponent;
};

// Runs the perturbed orbits of `work` with wide differences, as
// RunPerturbedSamples runs them with plain ones: false when stopped before
// every sample had run, the orbits begun finished all the same. For the
// maps with perturbation (Quadratic, BurningShip, Tricorn, Multibrot<3> to
// <8>), compiled in wide_lanes.cpp apart from the other loops.
template <class Map> bool RunWidePerturbedSamples(const WidePerturbedWork &work);

} // namespace orbitshade
