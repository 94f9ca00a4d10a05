// SPDX-License-Identifier: MIT
// One orbit with its points: the single sample of a one-pixel picture, run
// by the loop a render runs it with, its points kept as the plug-in is
// handed them. An inspector shows it; its outputs are the picture's.
#pragma once

#include <stop_token>
#include <vector>

#include "deep/reference_orbit.h"
#include "description/scene.h"
#include "engine/orbit_engine.h"

namespace orbitshade {

struct OrbitTrace {
  std::vector<double> points; // re, im of z after each iteration
  int iterations = 0;
  bool escaped = false; // beyond the escape radius at the last point
  OrbitOutputs outputs{};
};

// The orbit of the one sample of `scene` (a 1x1 picture, one sample a pixel)
// on `engine`, which must be an instance no other thread runs orbits in.
// `reference` is the scene's reference orbit when it runs the perturbed
// loop (ChooseOrbitPath), else null. Throws RenderError: the cancelled kind
// once `stop` is requested, within a few thousand iterations.
OrbitTrace TraceOrbit(OrbitEngine &engine, const Scene &scene, const ReferenceOrbit *reference,
                      std::stop_token stop = {});

} // namespace orbitshade
