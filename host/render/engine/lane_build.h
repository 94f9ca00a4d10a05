// SPDX-License-Identifier: MIT
// The plain and perturbed lane loops are built twice on native x86-64: for
// SSE2 with the rest of the host, and for AVX2 (no FMA, no contraction) in
// lane_loops_avx2.cpp. Each build lives in a namespace of its own,
// lanes_sse2 unless that file names lanes_avx2, so that no inline function
// of one build can stand in for the other's at link time.
#pragma once

#include "isa_choice.h"

#if !defined(ORBITSHADE_LANE_BUILD)
#define ORBITSHADE_LANE_BUILD lanes_sse2
#endif

namespace orbitshade {

// Which build of the lane loops a job runs: the one the process runs
// (Avx2Active, as the plug-ins choose theirs), or one of them by name, for
// the tests and benchmarks that set them side by side. AVX2 only where the
// processor has it.
enum class LoopBuild { kChosen, kSse2, kAvx2 };

} // namespace orbitshade
