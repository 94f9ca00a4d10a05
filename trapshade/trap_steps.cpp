// SPDX-License-Identifier: MIT
// The eight trap tests. Each step folds the point into the first quadrant,
// bounds it, stores its test quantity into the record, scores a hit and
// records the iteration into the four history arrays.
//
// Every comparison is strict and a NaN fails all of them: a NaN coordinate
// is neither floored nor capped, and its test misses.
//
// A step runs once per iteration of every pixel, so values are kept in
// registers and each record field and history entry is stored once, in the
// order the method defines. The host's history arrays are its own memory,
// apart from the record.
#include <stddef.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fp_math.h"
#include "isa_paths.h"
#include "trap_module.h"

namespace trapshade {

using orbitshade::ArcTangent;
using orbitshade::Log;

FoldedTemps temps;

namespace {

using orbitshade::Repeated;

constexpr Repeated kCeiling{50.0};
constexpr Repeated kRow1Floor{1e-20};
constexpr Repeated kFloor{1e-10};
constexpr double kLogGuard = 1e-10;
constexpr double kRatioGuard = 1e-20;

#if defined(__SSE2__)

// The folded coordinates of one step, x in the low half of a register and y
// in the high one, bounded side by side: andpd, minpd and maxpd make per
// half exactly the scalar operations of the other form, and take no branch.
struct Folded {
  __m128d v;
  double x() const { return _mm_cvtsd_f64(v); }
  double y() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

// |x| and |y| as values of their own. Seeing through the fold, the compiler
// would square v where the method squares |v|: equal for numbers, but not
// for the sign of a NaN, and not in the same way on every target.
inline Folded Fold(const OrbitState *state) {
  static_assert(offsetof(OrbitState, y) == offsetof(OrbitState, x) + 8);
  static constexpr Repeated kSignBit{-0.0};
  __m128d m = _mm_andnot_pd(orbitshade::Load(kSignBit), _mm_loadu_pd(&state->x));
  __asm__("" : "+x"(m));
  return {m};
}

// Every bound applies to x, then to y. minpd and maxpd return their second
// operand, the coordinate, when either is a NaN, as the strict tests do.
inline Folded Ceiling(Folded f) { return {_mm_min_pd(orbitshade::Load(kCeiling), f.v)}; }
inline Folded Floor(Folded f, const Repeated &floor) {
  return {_mm_max_pd(orbitshade::Load(floor), f.v)};
}

inline double SumOfSquares(Folded f) {
  const __m128d squares = _mm_mul_pd(f.v, f.v);
  const double x2 = _mm_cvtsd_f64(squares);
  const double y2 = _mm_cvtsd_f64(_mm_unpackhi_pd(squares, squares));
  return x2 + y2;
}

// Each half stored where it goes; both in one store where they are side by
// side.
inline void StoreX(double *to, Folded f) { _mm_store_sd(to, f.v); }
inline void StoreY(double *to, Folded f) { _mm_storeh_pd(to, f.v); }
inline void StoreTemps(FoldedTemps *to, Folded f) {
  static_assert(offsetof(FoldedTemps, ytemp) == offsetof(FoldedTemps, xtemp) + 8);
  _mm_storeu_pd(&to->xtemp, f.v);
}

// (x / y, y / x), in one division.
inline __m128d Ratios(Folded f) { return _mm_div_pd(f.v, _mm_shuffle_pd(f.v, f.v, 1)); }

#else

// The folded coordinates of one step, x first: every bound applies to x,
// then to y.
struct Folded {
  double fx, fy;
  double x() const { return fx; }
  double y() const { return fy; }
};

inline Folded Fold(const OrbitState *state) { return {fabs(state->x), fabs(state->y)}; }

// Strict tests, so a NaN coordinate is neither floored nor capped.
inline Folded Ceiling(Folded f) {
  const double c = kCeiling.value;
  return {f.fx > c ? c : f.fx, f.fy > c ? c : f.fy};
}

inline Folded Floor(Folded f, const Repeated &floor) {
  const double b = floor.value;
  return {f.fx < b ? b : f.fx, f.fy < b ? b : f.fy};
}

inline double SumOfSquares(Folded f) { return f.fx * f.fx + f.fy * f.fy; }

inline void StoreX(double *to, Folded f) { *to = f.fx; }
inline void StoreY(double *to, Folded f) { *to = f.fy; }
inline void StoreTemps(FoldedTemps *to, Folded f) {
  to->xtemp = f.fx;
  to->ytemp = f.fy;
}

#endif

inline bool InBand(double quantity) {
  return (quantity < dStrands_HI) & (quantity > dStrands_LO);
}

// Distance from the band centre in units of epsilon: 0 at the centre,
// approaching 1 at either edge.
inline double BandScore(double quantity, double epsilon) {
  return fabs(1 - (dStrands_HI - quantity) / epsilon);
}

inline double ArcTangentProduct(Folded f) {
  return ArcTangent(fabs(f.x() / f.y())) * ArcTangent(fabs(f.y() / f.x()));
}

inline double LogCloseness(double epsilon, double quantity) {
  return Log(epsilon / fabs(limit - quantity));
}

// The step's last actions: the folded point becomes the module's xtemp and
// ytemp, and the history entries are stored in the order hist_a, hist_b,
// hist_c, hist_d, so when the host passes one array twice the later store
// wins.
inline void Record(OrbitState *state, double out_x, double out_y, Folded f) {
  StoreTemps(&temps, f);
  const int32_t i = state->iteration;
  state->hist_a[i] = out_x;
  state->hist_b[i] = out_y;
  StoreX(&state->hist_c[i], f);
  StoreY(&state->hist_d[i], f);
}

// Rows whose hit value is plain arithmetic compute it at every step and
// keep it only on a hit: a mispredicted branch costs more than the
// arithmetic. On a miss every output keeps its own value.
inline void KeepOrHit(OrbitState *state, bool hit, double value, Folded f) {
  const double out_z = hit ? value : state->out_z;
  const double out_y = hit ? value : state->out_y;
  const double out_x = hit ? value : state->out_x;
  state->out_z = out_z;
  state->out_y = out_y;
  state->out_x = out_x;
  Record(state, out_x, out_y, f);
}

// Rows whose hit value needs the C library compute it on a hit only.
template <typename Value>
inline void KeepOrHitComputed(OrbitState *state, bool hit, Value value, Folded f) {
  if (hit) {
    const double v = value();
    state->out_z = v;
    state->out_y = v;
    state->out_x = v;
  }
  Record(state, state->out_x, state->out_y, f);
}

// Row 8's per-component test: outside the band (or NaN) clears the output,
// a failed guard keeps it.
inline double RatioOutput(double epsilon, double ratio, double output) {
  if (!InBand(ratio))
    return 0.0;
  if (fabs(limit - ratio) > kRatioGuard)
    return 0.2 * Log(epsilon / fabs(limit - ratio));
  return output;
}

} // namespace

ORBITSHADE_ROUTINE_BODY void TrapStep1Body(OrbitState *state) {
  const Folded f = Floor(Ceiling(Fold(state)), kRow1Floor);
  const double q = 1 / SumOfSquares(f);
  state->ztmp = q;
  // The only row of 1 to 7 that clears its outputs on a miss; out_z keeps
  // the latest hit. Hits are rare under the reciprocal, so the score's
  // division waits for one.
  double out = 0.0;
  if (InBand(q)) {
    out = BandScore(q, state->epsilon);
    state->out_z = out;
  }
  state->out_y = out;
  state->out_x = out;
  Record(state, out, out, f);
}

ORBITSHADE_ROUTINE_BODY void TrapStep2Body(OrbitState *state) {
  const Folded f = Floor(Fold(state), kFloor);
  const double q = SumOfSquares(f);
  state->ztmp = q;
  KeepOrHit(state, InBand(q), BandScore(q, state->epsilon) * 100.0, f);
}

ORBITSHADE_ROUTINE_BODY void TrapStep3Body(OrbitState *state) {
  const Folded f = Floor(Fold(state), kFloor);
  const double q = SumOfSquares(f);
  state->ztmp = q;
  KeepOrHitComputed(state, q < state->epsilon, [f] {
    const double product = ArcTangentProduct(f);
    return product + product;
  }, f);
}

ORBITSHADE_ROUTINE_BODY void TrapStep4Body(OrbitState *state) {
  const Folded f = Floor(Fold(state), kFloor);
  const double q = SumOfSquares(f);
  state->ztmp = q;
  KeepOrHitComputed(state, q < state->epsilon, [f] { return 0.1 * fabs(ArcTangentProduct(f)); }, f);
}

ORBITSHADE_ROUTINE_BODY void TrapStep5Body(OrbitState *state) {
  const Folded f = Floor(Fold(state), kFloor);
  const double q = f.x() + f.y();
  state->ztmp = q;
  KeepOrHit(state, InBand(q), BandScore(q, state->epsilon), f);
}

// Rows 6 and 7: a band hit within the guard of the centre counts as a miss,
// where the logarithm would grow without bound.
ORBITSHADE_ROUTINE_BODY void TrapStep6Body(OrbitState *state) {
  const Folded f = Floor(Fold(state), kFloor);
  const double q = SumOfSquares(f);
  state->ztmp = q;
  const double epsilon = state->epsilon;
  KeepOrHitComputed(state, InBand(q) && fabs(limit - q) > kLogGuard,
                    [epsilon, q] { return LogCloseness(epsilon, q); }, f);
}

ORBITSHADE_ROUTINE_BODY void TrapStep7Body(OrbitState *state) {
  const Folded f = Floor(Fold(state), kFloor);
  const double q = fabs(f.x() * f.y());
  state->ztmp = q;
  const double epsilon = state->epsilon;
  KeepOrHitComputed(state, InBand(q) && fabs(limit - q) > kLogGuard,
                    [epsilon, q] { return LogCloseness(epsilon, q); }, f);
}

ORBITSHADE_ROUTINE_BODY void TrapStep8Body(OrbitState *state) {
  const Folded f = Ceiling(Floor(Fold(state), kFloor));
#if defined(__SSE2__)
  static_assert(offsetof(OrbitState, ytmp) == offsetof(OrbitState, xtmp) + 8);
  const __m128d ratios = Ratios(f);
  _mm_storeu_pd(&state->xtmp, ratios);
  const double xtmp = _mm_cvtsd_f64(ratios);
  const double ytmp = _mm_cvtsd_f64(_mm_unpackhi_pd(ratios, ratios));
#else
  const double xtmp = f.x() / f.y();
  const double ytmp = f.y() / f.x();
  state->xtmp = xtmp;
  state->ytmp = ytmp;
#endif
  const double epsilon = state->epsilon;
  const double out_x = RatioOutput(epsilon, xtmp, state->out_x);
  state->out_x = out_x;
  const double out_y = RatioOutput(epsilon, ytmp, state->out_y);
  state->out_y = out_y;
  Record(state, out_x, out_y, f);
}


// Each step for SSE2 and for AVX2, where the VEX forms need no copies before
// the two-operand instructions.
ORBITSHADE_ROUTINE_PATHS(TrapStep1, TrapStep1Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep2, TrapStep2Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep3, TrapStep3Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep4, TrapStep4Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep5, TrapStep5Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep6, TrapStep6Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep7, TrapStep7Body)
ORBITSHADE_ROUTINE_PATHS(TrapStep8, TrapStep8Body)

} // namespace trapshade
