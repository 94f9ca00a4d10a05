// SPDX-License-Identifier: MIT
// The lane loops' builds a test can run on this processor by name.
#pragma once

#include <vector>

#include "engine/lane_build.h"

namespace orbitshade::testing {

inline std::vector<LoopBuild> LoopBuildsHere() {
  std::vector<LoopBuild> builds{LoopBuild::kSse2};
#if defined(ORBITSHADE_AVX2_PATHS)
  if (__builtin_cpu_supports("avx2"))
    builds.push_back(LoopBuild::kAvx2);
#endif
  return builds;
}

} // namespace orbitshade::testing
