// SPDX-License-Identifier: MIT
// Orbit start of every trapshade row: resets the record's per-orbit fields
// and derives the trap band from the seed point and epsilon.
#include "fp_math.h"
#include "trap_module.h"

namespace trapshade {

double limit;
double dStrands_HI;
double dStrands_LO;

void TrapBegin(OrbitState *state) {
  state->int_a = 0;
  state->int_b = 0;
  state->int_c = 0;
  state->out_x = 0.0;
  state->out_y = 0.0;
  state->out_z = 0.0;
  state->dim_a = 0.0;
  state->dim_b = 0.0;
  state->dim_c = 0.0;
  state->xtmp = 0.0;
  state->ytmp = 0.0;
  state->ztmp = 0.0;
  state->total = 0.0;
  state->mean_a = 0.0;
  state->mean_b = 0.0;
  state->mean_c = 0.0;
  state->mean_d = 0.0;
  state->spread_a = 0.0;
  state->spread_b = 0.0;
  state->spread_c = 0.0;
  state->spread_d = 0.0;
  // The maxima start high and the minima low; the finish replaces them from
  // the first sample when the orbit is long enough for statistics.
  state->max_a = 1000.0;
  state->max_b = 1000.0;
  state->max_c = 1000.0;
  state->max_d = 1000.0;
  state->min_a = 0.0;
  state->min_b = 0.0;
  state->min_c = 0.0;
  state->min_d = 0.0;
  state->tiny_a = 1e-20;
  state->tiny_b = 1e-20;

  limit = orbitshade::RoundedSqrt(state->seed_x * state->seed_x +
                                  state->seed_y * state->seed_y);
  dStrands_HI = limit + state->epsilon;
  dStrands_LO = limit - state->epsilon;

  dStatX = 1e-20;
  dStatY = 1e-20;
}

} // namespace trapshade
