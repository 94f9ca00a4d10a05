// SPDX-License-Identifier: MIT
// The eight trap tests. Each step folds the point into the first quadrant,
// bounds it, stores its test quantity into the record, scores a hit and
// records the iteration into the four history arrays.
//
// Every comparison is strict and a NaN fails all of them: a NaN coordinate
// is neither floored nor capped, and its test misses.
#include "fp_math.h"
#include "trap_module.h"

namespace trapshade {

using orbitshade::ArcTangent;
using orbitshade::Log;

double xtemp;
double ytemp;

namespace {

constexpr double kCeiling = 50.0;
constexpr double kRow1Floor = 1e-20;
constexpr double kFloor = 1e-10;
constexpr double kLogGuard = 1e-10;
constexpr double kRatioGuard = 1e-20;

inline void Fold(const OrbitState *state) {
  xtemp = fabs(state->x);
  ytemp = fabs(state->y);
}

// Bounds apply to xtemp first, then to ytemp.
inline void ApplyCeiling() {
  if (xtemp > kCeiling)
    xtemp = kCeiling;
  if (ytemp > kCeiling)
    ytemp = kCeiling;
}

inline void ApplyFloor(double floor) {
  if (xtemp < floor)
    xtemp = floor;
  if (ytemp < floor)
    ytemp = floor;
}

inline double SumOfSquares() { return xtemp * xtemp + ytemp * ytemp; }

inline bool InBand(double quantity) {
  return quantity < dStrands_HI && quantity > dStrands_LO;
}

// Distance from the band centre in units of epsilon: 0 at the centre,
// approaching 1 at either edge.
inline double BandScore(const OrbitState *state) {
  return fabs(1 - (dStrands_HI - state->ztmp) / state->epsilon);
}

inline double ArcTangentProduct() {
  return ArcTangent(fabs(xtemp / ytemp)) * ArcTangent(fabs(ytemp / xtemp));
}

inline double LogCloseness(const OrbitState *state, double quantity) {
  return Log(state->epsilon / fabs(limit - quantity));
}

inline void Hit(OrbitState *state, double value) {
  state->out_z = value;
  state->out_y = state->out_z;
  state->out_x = state->out_z;
}

// The history stores run in the order hist_a, hist_b, hist_c, hist_d, so
// when the host passes one array twice the later store wins.
inline void RecordOutputs(OrbitState *state) {
  state->hist_a[state->iteration] = state->out_x;
  state->hist_b[state->iteration] = state->out_y;
}

inline void RecordTemps(OrbitState *state) {
  state->hist_c[state->iteration] = xtemp;
  state->hist_d[state->iteration] = ytemp;
}

inline void Record(OrbitState *state) {
  RecordOutputs(state);
  RecordTemps(state);
}

// Row 8's per-component test: outside the band (or NaN) clears the output,
// a failed guard keeps it.
inline void RatioTest(const OrbitState *state, double ratio, double &output) {
  if (InBand(ratio)) {
    if (fabs(limit - ratio) > kRatioGuard)
      output = 0.2 * Log(state->epsilon / fabs(limit - ratio));
  } else {
    output = 0.0;
  }
}

} // namespace

void TrapStep1(OrbitState *state) {
  Fold(state);
  ApplyCeiling();
  ApplyFloor(kRow1Floor);
  state->ztmp = 1 / SumOfSquares();
  if (InBand(state->ztmp)) {
    Hit(state, BandScore(state));
  } else {
    // The only row of 1 to 7 that clears its outputs on a miss.
    state->out_y = 0.0;
    state->out_x = 0.0;
  }
  Record(state);
}

void TrapStep2(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  state->ztmp = SumOfSquares();
  if (InBand(state->ztmp))
    Hit(state, BandScore(state) * 100.0);
  Record(state);
}

void TrapStep3(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  state->ztmp = SumOfSquares();
  if (state->ztmp < state->epsilon) {
    const double product = ArcTangentProduct();
    Hit(state, product + product);
  }
  Record(state);
}

void TrapStep4(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  state->ztmp = SumOfSquares();
  if (state->ztmp < state->epsilon)
    Hit(state, 0.1 * fabs(ArcTangentProduct()));
  Record(state);
}

void TrapStep5(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  state->ztmp = xtemp + ytemp;
  if (InBand(state->ztmp))
    Hit(state, BandScore(state));
  Record(state);
}

void TrapStep6(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  state->ztmp = SumOfSquares();
  // A band hit within the guard of the centre counts as a miss: the
  // logarithm would grow without bound there.
  if (InBand(state->ztmp) && fabs(limit - state->ztmp) > kLogGuard)
    Hit(state, LogCloseness(state, state->ztmp));
  Record(state);
}

void TrapStep7(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  state->ztmp = fabs(xtemp * ytemp);
  if (InBand(state->ztmp) && fabs(limit - state->ztmp) > kLogGuard)
    Hit(state, LogCloseness(state, state->ztmp));
  Record(state);
}

void TrapStep8(OrbitState *state) {
  Fold(state);
  ApplyFloor(kFloor);
  ApplyCeiling();
  state->xtmp = xtemp / ytemp;
  state->ytmp = ytemp / xtemp;
  RatioTest(state, state->xtmp, state->out_x);
  RatioTest(state, state->ytmp, state->out_y);
  Record(state);
}

} // namespace trapshade
