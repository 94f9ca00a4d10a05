// SPDX-License-Identifier: MIT
// The engine's way into the plain and perturbed lane loops: the build a job
// asks for (lane_build.h).
#pragma once

#include "engine/lane_build.h"
#include "engine/orbit_lanes.h"
#include "engine/perturbed_lanes.h"

namespace orbitshade {

#if defined(ORBITSHADE_AVX2_PATHS)
namespace lanes_avx2 {
// Instantiated for every map in lane_loops_avx2.cpp.
template <class Map> bool RunSamples(const LaneWork &work);
template <class Map> bool RunPerturbedSamples(const PerturbedWork &work);
} // namespace lanes_avx2
#endif

// Whether `build` is the AVX2 build. Throws RenderError when it names AVX2
// on a processor or a build of the host without it.
bool RunsAvx2Lanes(LoopBuild build);

template <class Map> bool RunLanes(LoopBuild build, const LaneWork &work) {
  if (RunsAvx2Lanes(build)) {
#if defined(ORBITSHADE_AVX2_PATHS)
    return lanes_avx2::RunSamples<Map>(work);
#endif
  }
  return lanes_sse2::RunSamples<Map>(work);
}

template <class Map> bool RunPerturbedLanes(LoopBuild build, const PerturbedWork &work) {
  if (RunsAvx2Lanes(build)) {
#if defined(ORBITSHADE_AVX2_PATHS)
    return lanes_avx2::RunPerturbedSamples<Map>(work);
#endif
  }
  return lanes_sse2::RunPerturbedSamples<Map>(work);
}

} // namespace orbitshade
