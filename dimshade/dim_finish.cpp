// SPDX-License-Identifier: MIT
// The six output mappings. Each finish runs the estimate, writes out_x and
// then out_y from the four dimension values, and halves their sum into
// total.
#include <float.h>

#include "dim_module.h"
#include "fp_math.h"

namespace dimshade {

double BoundedSine(double argument) {
  const double magnitude = fabs(argument);
  if (magnitude >= 0x1p63 && magnitude <= DBL_MAX)
    return 0.0;
  return orbitshade::Sine(argument);
}

// Row 1 halves by multiplying with 0.5, the others divide by 2.0; the two
// agree, and both are kept as the methods were defined.
void DimFinish1(OrbitState *state) {
  DimEstimate(state);
  state->out_x = dFDx;
  state->out_y = dFDy;
  state->total = (state->out_y + state->out_x) * 0.5;
}

void DimFinish2(OrbitState *state) {
  DimEstimate(state);
  state->out_x = dFDx_0;
  state->out_y = dFDy_0;
  state->total = (state->out_y + state->out_x) / 2.0;
}

void DimFinish3(OrbitState *state) {
  DimEstimate(state);
  state->out_x = dFDx_0 * dFDx_0;
  state->out_y = dFDy_0 * dFDy_0;
  state->total = (state->out_y + state->out_x) / 2.0;
}

void DimFinish4(OrbitState *state) {
  DimEstimate(state);
  state->out_x = BoundedSine(10.0 * dFDx_0);
  state->out_y = BoundedSine(10.0 * dFDy_0);
  state->total = (state->out_y + state->out_x) / 2.0;
}

// The two arc tangents add up to a right angle, so total is 12.5 pi for any
// pair of non-zero complements; 0/0 after an early stop gives NaN.
void DimFinish5(OrbitState *state) {
  DimEstimate(state);
  state->out_x = orbitshade::ArcTangent(fabs(dFDx_0 / dFDy_0)) * 50.0;
  state->out_y = orbitshade::ArcTangent(fabs(dFDy_0 / dFDx_0)) * 50.0;
  state->total = (state->out_y + state->out_x) / 2.0;
}

void DimFinish6(OrbitState *state) {
  DimEstimate(state);
  state->out_x = dFDx;
  state->out_y = dFDy;
  state->total = (state->out_y + state->out_x) / 2.0;
}

} // namespace dimshade
