// SPDX-License-Identifier: MIT
#include "none_method.h"

namespace orbitshade {

// Leaves out_z, dim_c and int_c untouched, so a reused record keeps whatever values they had
// before.
void NoneFinish(OrbitState *state) {
  state->out_x = 0.0;
  state->out_y = 0.0;
  state->total = 0.0;
  state->dim_a = 0.0;
  state->dim_b = 0.0;
  state->int_a = 0;
  state->int_b = 0;
}

void NoneBegin(OrbitState *) {}
void NoneStep(OrbitState *) {}

} // namespace orbitshade
