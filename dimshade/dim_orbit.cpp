// SPDX-License-Identifier: MIT
// Orbit start and per-iteration accumulation of the dimension methods.
#include <math.h>

#include "dim_module.h"

namespace dimshade {

double dN;
double dNegLogN;
double dFDx;
double dFDy;
double dFDx_0;
double dFDy_0;

void DimBegin(OrbitState *state) {
  state->int_a = 0;
  state->int_b = 0;
  state->int_c = 0;
  state->out_x = 0.0;
  state->out_y = 0.0;
  state->out_z = 0.0;
  state->dim_a = 0.0;
  state->dim_b = 0.0;
  state->dim_c = 0.0;
  state->total = 0.0;
  state->spread_a = 0.0;
  state->spread_b = 0.0;
  state->mean_a = 0.0;
  state->mean_b = 0.0;
  // Largest values start at +10 and smallest at -10: without a step at
  // iteration 0 the range is at least 20.
  state->max_a = 10.0;
  state->min_a = -10.0;
  state->max_b = 10.0;
  state->min_b = -10.0;
  dFDx = 1e-20;
  dFDy = 1e-20;
  dFDx_0 = 1e-20;
  dFDy_0 = 1e-20;
}

namespace {

// Zero, NaN and magnitudes at either bound stay out of the sums.
inline bool Accepted(double v) { return 1e-20 < fabs(v) && fabs(v) < 1e20; }

inline void Accumulate(double v, double &sum, double &squares, double &min,
                       double &max) {
  if (!Accepted(v))
    return;
  sum += v;
  squares += v * v;
  // Written as selections so that they compile to minsd and maxsd, whose
  // IEEE semantics are exactly these tests (a NaN extreme stays NaN), with
  // no branch to mispredict.
  min = v < min ? v : min;
  max = v > max ? v : max;
}

} // namespace

void DimStep(OrbitState *state) {
  const double x = state->x;
  const double y = state->y;
  // Seeding comes before the band: the first point becomes the extremes
  // whatever its size, NaN included.
  if (state->iteration == 0) {
    state->max_a = x;
    state->min_a = x;
    state->max_b = y;
    state->min_b = y;
  }
  Accumulate(x, state->mean_a, state->spread_a, state->min_a, state->max_a);
  Accumulate(y, state->mean_b, state->spread_b, state->min_b, state->max_b);
}

} // namespace dimshade
