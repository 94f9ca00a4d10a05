// SPDX-License-Identifier: MIT
// The dimension estimate of dimshade-early: refuses out-of-range statistics
// instead of bounding them, uses the plain standard deviation and scales
// its mapped values by the host's est_scale. Every refusal stops the
// estimate where it stands and writes nothing more.
#include "dim_module.h"
#include "fp_math.h"

namespace dimshade {

namespace {

inline bool Within(double v, double floor, double ceiling) {
  return floor < fabs(v) && fabs(v) < ceiling;
}

inline bool Admitted(double v) { return Within(v, 1e-20, 1e20); }

} // namespace

void DimEstimate(OrbitState *state) {
  dN = static_cast<double>(state->iteration);
  if (dN < 3.0) {
    dFDx = 1e-20;
    dFDy = 1e-20;
    dFDx_0 = 1e-20;
    dFDy_0 = 1e-20;
    return;
  }

  state->mean_a = state->mean_a / dN;
  state->mean_b = state->mean_b / dN;

  // The orbit's last point, the sums of squares, the means and their
  // squares, in this order.
  if (!Admitted(state->x) || !Admitted(state->y) ||
      !Admitted(state->spread_a) || !Admitted(state->spread_b) ||
      !Admitted(state->mean_a) || !Admitted(state->mean_b) ||
      !Admitted(state->mean_a * state->mean_a) ||
      !Admitted(state->mean_b * state->mean_b))
    return;

  state->spread_a = state->spread_a / dN - state->mean_a * state->mean_a;
  state->spread_b = state->spread_b / dN - state->mean_b * state->mean_b;

  const double range_a = fabs(state->max_a - state->min_a);
  const double range_b = fabs(state->max_b - state->min_b);
  if (!Within(state->spread_a, 1e-15, 1e20) ||
      !Within(state->spread_b, 1e-15, 1e20) || !(1e-20 < range_a) ||
      !(1e-20 < range_b) || !(range_a < 1e20) || !(range_b < 1e20))
    return;

  state->spread_a = orbitshade::RoundedSqrt(state->spread_a);
  state->spread_b = orbitshade::RoundedSqrt(state->spread_b);

  dNegLogN = -orbitshade::Log(dN);

  const double rx = RawExponent(state->max_a, state->min_a, state->spread_a);
  dFDx_0 = 2.0 - rx;
  dFDx = (0.5 * state->est_scale) * MapExponent(rx);

  const double ry = RawExponent(state->max_b, state->min_b, state->spread_b);
  dFDy_0 = 2.0 - ry;
  dFDy = (0.5 * state->est_scale) * MapExponent(ry);

  state->dim_a = dFDx;
  state->dim_b = dFDy;
}

} // namespace dimshade
