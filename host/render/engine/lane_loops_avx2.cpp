// SPDX-License-Identifier: MIT
// The AVX2 build of the plain and perturbed lane loops, for every map. Only
// the loops are compiled for AVX2: what they share with the rest of the
// host (the engine's inline functions, the maps, the headers' static
// initialisers) is included first and stays the SSE2 code every caller may
// be linked to; the loops inline it all the same.
#include <array>
#include <utility>

#include "description/limits.h"
#include "engine/orbit_engine.h"
#include "engine/point_maps.h"
#include "deep/reference_orbit.h"

#if defined(__AVX2__) || defined(ORBITSHADE_LANE_BUILD)
#error "the shared code is included for the baseline, before the loops"
#endif

// No FMA: only what the target names.
#pragma GCC push_options
#pragma GCC target("avx2")
#define ORBITSHADE_LANE_BUILD lanes_avx2

#include "engine/orbit_lanes.h"
#include "engine/perturbed_lanes.h"

namespace orbitshade::lanes_avx2 {

template <class... Maps> constexpr auto EveryLoop(maps::MapList<Maps...>) {
  return std::array{std::pair{&RunSamples<Maps>, &RunPerturbedSamples<Maps>}...};
}
[[gnu::used]] constexpr auto kEveryLoop = EveryLoop(maps::AllMaps{});

} // namespace orbitshade::lanes_avx2

#pragma GCC pop_options
