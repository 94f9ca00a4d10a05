// SPDX-License-Identifier: MIT
// Bind routines: each stores one finish routine into one hook slot and does
// nothing else, so a row's bind is fully described by the pair.
#pragma once

#include "orbitshade/plugin_abi.h"

namespace orbitshade {

using HookSlot = OrbitRoutine OrbitState::*;

template <HookSlot Slot, OrbitRoutine Finish>
void BindFinish(OrbitState *state) {
  state->*Slot = Finish;
}

} // namespace orbitshade
