// SPDX-License-Identifier: MIT
// Orbit start and per-iteration accumulation of the dimension methods.
#include <math.h>
#include <stddef.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dim_module.h"
#include "fp_math.h"
#include "isa_paths.h"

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

constexpr double kLowerBound = 1e-20;
constexpr double kUpperBound = 1e20;

// Zero, NaN and magnitudes at either bound stay out of the sums.
inline bool Accepted(double v) { return kLowerBound < fabs(v) && fabs(v) < kUpperBound; }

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

void DimStepScalar(OrbitState *state) {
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

#if defined(__SSE2__)

// Both components at once, one to each half of a register, with no branch
// on the acceptance. Each half makes exactly the operations of
// DimStepScalar in its order. A refused component adds -0.0 to its sum and
// to its sum of squares, which leaves every value as it is (-0.0 and NaN
// included), and for the extremes it becomes all ones, a NaN: maxpd and
// minpd, the strict selections, return their second operand, the extreme,
// whenever the first is a NaN.
namespace {

ORBITSHADE_ROUTINE_BODY void DimStepBody(OrbitState *state) {
  using orbitshade::Load;
  using orbitshade::Repeated;
  static constexpr Repeated kSignBit{-0.0};
  static constexpr Repeated kLower{kLowerBound};
  static constexpr Repeated kUpper{kUpperBound};
  static_assert(offsetof(OrbitState, y) == offsetof(OrbitState, x) + 8);
  static_assert(offsetof(OrbitState, mean_b) == offsetof(OrbitState, mean_a) + 8);
  static_assert(offsetof(OrbitState, spread_b) == offsetof(OrbitState, spread_a) + 8);
  static_assert(offsetof(OrbitState, min_a) == offsetof(OrbitState, max_a) + 8);
  static_assert(offsetof(OrbitState, max_b) == offsetof(OrbitState, max_a) + 16);
  static_assert(offsetof(OrbitState, min_b) == offsetof(OrbitState, max_a) + 24);
  const __m128d p = _mm_loadu_pd(&state->x); // (x, y)
  // Seeding comes before the band: the first point becomes the extremes
  // whatever its size, NaN included.
  __m128d max, min; // (max_a, max_b), (min_a, min_b)
  if (state->iteration == 0) {
    max = p;
    min = p;
  } else {
    const __m128d a = _mm_loadu_pd(&state->max_a); // (max_a, min_a)
    const __m128d b = _mm_loadu_pd(&state->max_b); // (max_b, min_b)
    max = _mm_unpacklo_pd(a, b);
    min = _mm_unpackhi_pd(a, b);
  }
  const __m128d magnitude = _mm_andnot_pd(Load(kSignBit), p);
  // All ones where the scalar test refuses: not above the lower bound, not
  // below the upper one, or NaN.
  const __m128d refused = _mm_or_pd(_mm_cmpnlt_pd(Load(kLower), magnitude),
                                    _mm_cmpnlt_pd(magnitude, Load(kUpper)));
  const __m128d nothing = _mm_and_pd(refused, Load(kSignBit));
  const __m128d v = _mm_or_pd(_mm_andnot_pd(refused, p), nothing);
  // A refused -0.0 squares to +0.0; its sign bit put back makes -0.0 again.
  const __m128d v2 = _mm_xor_pd(_mm_mul_pd(v, v), nothing);
  _mm_storeu_pd(&state->mean_a, _mm_add_pd(_mm_loadu_pd(&state->mean_a), v));
  _mm_storeu_pd(&state->spread_a, _mm_add_pd(_mm_loadu_pd(&state->spread_a), v2));
  const __m128d candidate = _mm_or_pd(refused, p);
  max = _mm_max_pd(candidate, max);
  min = _mm_min_pd(candidate, min);
  _mm_storeu_pd(&state->max_a, _mm_unpacklo_pd(max, min));
  _mm_storeu_pd(&state->max_b, _mm_unpackhi_pd(max, min));
}

} // namespace

ORBITSHADE_ROUTINE_PATHS(DimStep, DimStepBody)

#else

void DimStep(OrbitState *state) { DimStepScalar(state); }

#endif

} // namespace dimshade
