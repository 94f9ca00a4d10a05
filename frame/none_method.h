// SPDX-License-Identifier: MIT
// Row 0 of every table, "none ", and the empty routines.
#pragma once

#include "orbitshade/plugin_abi.h"

namespace orbitshade {

// Clears out_x, out_y, total, dim_a, dim_b, int_a and int_b; nothing else.
void NoneFinish(OrbitState *state);

// The empty begin and step.
void NoneBegin(OrbitState *state);
void NoneStep(OrbitState *state);

inline constexpr const char kNoneTitle[] = "none ";
inline constexpr const char kBlankNote[] = " ";

} // namespace orbitshade
