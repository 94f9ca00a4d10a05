// SPDX-License-Identifier: MIT
// The finish of rows 1 to 8: statistics over the recorded histories and an
// estimate per series that sets its range against its spread and length on
// a logarithmic scale. One routine serves both pairs of series; the pair is
// chosen by the fields it is given.
#include <math.h>

#include "fp_math.h"
#include "trap_module.h"

namespace trapshade {

using orbitshade::Log;

double dStatN;
double dStatLogN;
double dStatRatio;
double dStatX;
double dStatY;

namespace {

template <typename T> using Field = T OrbitState::*;

struct SeriesFields {
  Field<double *> samples;
  Field<double> mean;
  Field<double> min;
  Field<double> max;
  Field<double> spread;
  Field<double> estimate;
};

struct PairFields {
  SeriesFields first;
  SeriesFields second;
};

constexpr PairFields kOutputSeries{
    {&OrbitState::hist_a, &OrbitState::mean_a, &OrbitState::min_a,
     &OrbitState::max_a, &OrbitState::spread_a, &OrbitState::out_x},
    {&OrbitState::hist_b, &OrbitState::mean_b, &OrbitState::min_b,
     &OrbitState::max_b, &OrbitState::spread_b, &OrbitState::out_y},
};

constexpr PairFields kTempSeries{
    {&OrbitState::hist_c, &OrbitState::mean_c, &OrbitState::min_c,
     &OrbitState::max_c, &OrbitState::spread_c, &OrbitState::dim_a},
    {&OrbitState::hist_d, &OrbitState::mean_d, &OrbitState::min_d,
     &OrbitState::max_d, &OrbitState::spread_d, &OrbitState::dim_b},
};

// Replaces a degenerate or overflowing range; the range is max - min.
inline void BoundRangeBelow(double &max, double &min) {
  if (fabs(max - min) < 1e-20) {
    max = 1e-20;
    min = 0.0;
  }
}

inline void BoundRangeAbove(double &max, double &min) {
  if (fabs(max - min) > 1e20) {
    max = 1e20;
    min = 0.0;
  }
}

// The estimate folds h symmetrically about 0.5 into (0, 2); a NaN h takes
// the second branch.
inline double Estimate(double max, double min, double spread) {
  dStatRatio = fabs(max - min) / (spread * dStatN);
  const double h = -Log(dStatRatio) / dStatLogN;
  const double w = h <= 0.5 ? 1 / (1 - h) : 1 / h;
  return 2.0 - w;
}

inline void RunStats(OrbitState *state, const PairFields &pair) {
  const SeriesFields &fa = pair.first;
  const SeriesFields &fb = pair.second;

  // In double arithmetic, so that no iteration value overflows.
  dStatN = static_cast<double>(state->iteration) - 1.0;
  if (dStatN < 1) {
    dStatX = 0.0;
    dStatY = 0.0;
    return;
  }

  // The samples are the entries of every step but the last: indexes 0 to
  // iteration - 2. The host's arrays are separate from the record, so the
  // running values are kept locally and stored once.
  const double *a = state->*fa.samples;
  const double *b = state->*fb.samples;
  const int32_t count = state->iteration - 1;

  double mean_a = 0.0;
  double mean_b = 0.0;
  double min_a = a[0];
  double max_a = a[0];
  double min_b = b[0];
  double max_b = b[0];
  for (int32_t i = 0; i < count; ++i) {
    mean_a += a[i];
    mean_b += b[i];
    if (a[i] < min_a)
      min_a = a[i];
    if (a[i] > max_a)
      max_a = a[i];
    if (b[i] < min_b)
      min_b = b[i];
    if (b[i] > max_b)
      max_b = b[i];
  }
  mean_a = mean_a / dStatN;
  mean_b = mean_b / dStatN;

  // The plain sum of squared deviations, never divided by the count.
  double spread_a = 0.0;
  double spread_b = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    const double da = a[i] - mean_a;
    const double db = b[i] - mean_b;
    spread_a = da * da + spread_a;
    spread_b = db * db + spread_b;
  }

  BoundRangeBelow(max_a, min_a);
  BoundRangeBelow(max_b, min_b);
  BoundRangeAbove(max_a, min_a);
  BoundRangeAbove(max_b, min_b);
  if (fabs(spread_a) < 1e-20)
    spread_a = 1e-20;
  if (fabs(spread_b) < 1e-20)
    spread_b = 1e-20;
  if (fabs(spread_a) > 1e20)
    spread_a = 1e20;
  if (fabs(spread_b) > 1e20)
    spread_b = 1e20;
  spread_a = orbitshade::RoundedSqrt(spread_a);
  spread_b = orbitshade::RoundedSqrt(spread_b);

  state->*fa.mean = mean_a;
  state->*fb.mean = mean_b;
  state->*fa.min = min_a;
  state->*fa.max = max_a;
  state->*fb.min = min_b;
  state->*fb.max = max_b;
  state->*fa.spread = spread_a;
  state->*fb.spread = spread_b;

  // Added after the logarithm: for a single sample the divisor is 1e-20.
  dStatLogN = Log(dStatN) + 1e-20;
  dStatX = Estimate(max_a, min_a, spread_a);
  dStatY = Estimate(max_b, min_b, spread_b);
  state->*fa.estimate = dStatX;
  state->*fb.estimate = dStatY;
}

} // namespace

void TrapStatsOut(OrbitState *state) { RunStats(state, kOutputSeries); }

void TrapStatsTemp(OrbitState *state) { RunStats(state, kTempSeries); }

void TrapFinish(OrbitState *state) {
  TrapStatsOut(state);
  TrapStatsTemp(state);
  state->total = (state->out_y + state->out_x) / 2.0;
}

} // namespace trapshade
