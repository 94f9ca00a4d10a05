// SPDX-License-Identifier: MIT
// Which hook slot a library's bind fills is the library's own business: a
// host binds and looks. This is the one place that does it.
#pragma once

#include "orbitshade/plugin_abi.h"

namespace orbitshade {

using FinishSlot = OrbitRoutine OrbitState::*;

// Binds `method` on `state` and returns the slot the bind filled, or
// nullptr when it filled none. Both slots are cleared first, so a slot left
// from an earlier bind of another library cannot answer for this one.
inline FinishSlot BindMethod(const MethodEntry &method, OrbitState &state) {
  state.finish_a = nullptr;
  state.finish_b = nullptr;
  method.bind(&state);
  if (state.finish_a != nullptr)
    return &OrbitState::finish_a;
  if (state.finish_b != nullptr)
    return &OrbitState::finish_b;
  return nullptr;
}

} // namespace orbitshade
