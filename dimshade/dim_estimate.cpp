// SPDX-License-Identifier: MIT
// The dimension estimate of dimshade: bounds out-of-range statistics instead
// of refusing them. Works in place on the record's sums, so a second run on
// the same orbit gives a different result.
#include "dim_module.h"
#include "fp_math.h"

namespace dimshade {

namespace {

// Formed in double arithmetic: one unit in the last place below the double
// nearest to 3e-20.
constexpr double kRangeFloorMax = 3 * 1e-20;

inline void BoundVariance(double &variance) {
  if (fabs(variance) > 1e20)
    variance = 5e19;
  if (fabs(variance) < 1e-10)
    variance = 1e-10;
}

inline void BoundRange(double &max, double &min) {
  if (fabs(max - min) < 1e-20) {
    max = kRangeFloorMax;
    min = 1e-20;
  }
  if (fabs(max - min) > 1e20) {
    max = 1e20;
    min = 5e19;
  }
}

} // namespace

void DimEstimate(OrbitState *state) {
  dN = static_cast<double>(state->iteration);
  dFDx = 0.0;
  dFDy = 0.0;
  dFDx_0 = 0.0;
  dFDy_0 = 0.0;
  if (dN <= 1.0)
    return;

  state->mean_a = state->mean_a / dN;
  state->mean_b = state->mean_b / dN;
  state->spread_a = state->spread_a / dN - state->mean_a * state->mean_a;
  state->spread_b = state->spread_b / dN - state->mean_b * state->mean_b;
  BoundVariance(state->spread_a);
  BoundVariance(state->spread_b);
  BoundRange(state->max_a, state->min_a);
  BoundRange(state->max_b, state->min_b);
  // A variance that rounding left negative gives NaN here, and NaN results.
  state->spread_a = orbitshade::RoundedSqrt(state->spread_a / dN);
  state->spread_b = orbitshade::RoundedSqrt(state->spread_b / dN);

  dNegLogN = -orbitshade::Log(dN + 1e-20);

  dFDx = MapExponent(RawExponent(state->max_a, state->min_a, state->spread_a));
  dFDx_0 = 2.0 - dFDx;
  dFDy = MapExponent(RawExponent(state->max_b, state->min_b, state->spread_b));
  dFDy_0 = 2.0 - dFDy;

  state->dim_a = dFDx;
  state->dim_b = dFDy;
}

} // namespace dimshade
