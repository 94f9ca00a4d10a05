// SPDX-License-Identifier: MIT
// What a plug-in leaves for one orbit, as the engine hands it on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orbitshade {

struct OrbitOutputs {
  double out_x;
  double out_y;
  double total;
  // The iteration count the plug-in's finish was given: where the orbit
  // escaped, or maxiter.
  std::int32_t iteration;
  // Always 0, so that outputs compare and hash as bytes.
  std::int32_t unused;
};

static_assert(offsetof(OrbitOutputs, out_x) == 0);
static_assert(offsetof(OrbitOutputs, out_y) == 8);
static_assert(offsetof(OrbitOutputs, total) == 16);
static_assert(offsetof(OrbitOutputs, iteration) == 24);
static_assert(sizeof(OrbitOutputs) == 32);

} // namespace orbitshade
