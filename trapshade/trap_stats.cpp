// SPDX-License-Identifier: MIT
// The finish of rows 1 to 8: statistics over the recorded histories and an
// estimate per series that sets its range against its spread and length on
// a logarithmic scale. One routine serves both pairs of series; the pair is
// chosen by the fields it is given.
#include <math.h>

#include "fp_math.h"
#include "trap_module.h"

#if defined(TRAPSHADE_FOUR_WIDE)
#include <immintrin.h>
#endif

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

// Two passes' results for one series, before the guards.
struct SeriesSums {
  double mean, min, max, squares;
};

// The guards, the spreads and the estimates of a pair of series, and the
// stores into the record; dStatN is set and at least 1.
inline void Publish(OrbitState *state, const PairFields &pair, SeriesSums a, SeriesSums b) {
  const SeriesFields &fa = pair.first;
  const SeriesFields &fb = pair.second;
  double min_a = a.min, max_a = a.max, spread_a = a.squares;
  double min_b = b.min, max_b = b.max, spread_b = b.squares;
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

  state->*fa.mean = a.mean;
  state->*fb.mean = b.mean;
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

// Sets dStatN; false for an orbit too short to have statistics.
inline bool CountSamples(const OrbitState *state) {
  // In double arithmetic, so that no iteration value overflows.
  dStatN = static_cast<double>(state->iteration) - 1.0;
  if (dStatN < 1) {
    dStatX = 0.0;
    dStatY = 0.0;
    return false;
  }
  return true;
}

// The samples are the entries of every step but the last: indexes 0 to
// iteration - 2. The host's arrays are separate from the record, so the
// running values are kept locally and stored once.
inline void RunStats(OrbitState *state, const PairFields &pair) {
  if (!CountSamples(state))
    return;
  const double *a = state->*pair.first.samples;
  const double *b = state->*pair.second.samples;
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
  Publish(state, pair, {mean_a, min_a, max_a, spread_a}, {mean_b, min_b, max_b, spread_b});
}

#if defined(__SSE2__)
// a + b, passing on a's NaN where both are NaNs. Addition is commutative
// for every number, so the compiler may put either operand first, and the
// other NaN would survive; pinned, every path passes on the same one.
inline __m128d AddKeepingFirstNaN(__m128d a, __m128d b) {
  __asm__("addpd %1, %0" : "+x"(a) : "x"(b));
  return a;
}

inline __m128d Pair(const double *first, const double *second, int32_t i) {
  return _mm_loadh_pd(_mm_load_sd(first + i), second + i);
}

// Samples i and i + 1 of two series as the pairs (first[i], second[i]) and
// (first[i + 1], second[i + 1]): two loads and two shuffles instead of four
// loads that each take a shuffle.
inline void Pairs(const double *first, const double *second, int32_t i, __m128d &now,
                  __m128d &next) {
  const __m128d f = _mm_loadu_pd(first + i);
  const __m128d s = _mm_loadu_pd(second + i);
  now = _mm_unpacklo_pd(f, s);
  next = _mm_unpackhi_pd(f, s);
}

// The running values of two series, one to a lane.
struct PairSums {
  __m128d sum, min, max;

  void Add(__m128d v) {
    // The sample's NaN before the sum's, as this loop has always passed on.
    sum = AddKeepingFirstNaN(v, sum);
    // minpd and maxpd take the sample exactly when it is below (above) the
    // running value: a NaN sample is passed over, a NaN extreme stays.
    min = _mm_min_pd(v, min);
    max = _mm_max_pd(v, max);
  }
};

inline __m128d AddSquare(__m128d squares, __m128d v, __m128d mean) {
  const __m128d d = _mm_sub_pd(v, mean);
  return AddKeepingFirstNaN(_mm_mul_pd(d, d), squares);
}

inline SeriesSums Low(const PairSums &p, __m128d mean, __m128d squares) {
  return {_mm_cvtsd_f64(mean), _mm_cvtsd_f64(p.min), _mm_cvtsd_f64(p.max),
          _mm_cvtsd_f64(squares)};
}

inline SeriesSums High(const PairSums &p, __m128d mean, __m128d squares) {
  auto high = [](__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); };
  return {high(mean), high(p.min), high(p.max), high(squares)};
}

// All four series at once, two to a register, each lane with the scalar
// path's operations in its order: the sums are the same additions one after
// another, so every result is the same bit for bit. The four chains are
// independent, so each pass waits for one addition per sample where the
// pairs one after the other wait for two.
inline void RunStatsFused(OrbitState *state) {
  if (!CountSamples(state))
    return;
  const double *a = state->hist_a, *b = state->hist_b;
  const double *c = state->hist_c, *d = state->hist_d;
  const int32_t count = state->iteration - 1;

  PairSums ab{_mm_setzero_pd(), Pair(a, b, 0), Pair(a, b, 0)};
  PairSums cd{_mm_setzero_pd(), Pair(c, d, 0), Pair(c, d, 0)};
  int32_t i = 0;
  for (; i + 1 < count; i += 2) {
    __m128d ab0, ab1, cd0, cd1;
    Pairs(a, b, i, ab0, ab1);
    Pairs(c, d, i, cd0, cd1);
    ab.Add(ab0);
    cd.Add(cd0);
    ab.Add(ab1);
    cd.Add(cd1);
  }
  if (i < count) {
    ab.Add(Pair(a, b, i));
    cd.Add(Pair(c, d, i));
  }
  const __m128d n = _mm_set1_pd(dStatN);
  const __m128d mean_ab = _mm_div_pd(ab.sum, n);
  const __m128d mean_cd = _mm_div_pd(cd.sum, n);

  __m128d squares_ab = _mm_setzero_pd(), squares_cd = _mm_setzero_pd();
  i = 0;
  for (; i + 1 < count; i += 2) {
    __m128d ab0, ab1, cd0, cd1;
    Pairs(a, b, i, ab0, ab1);
    Pairs(c, d, i, cd0, cd1);
    squares_ab = AddSquare(squares_ab, ab0, mean_ab);
    squares_cd = AddSquare(squares_cd, cd0, mean_cd);
    squares_ab = AddSquare(squares_ab, ab1, mean_ab);
    squares_cd = AddSquare(squares_cd, cd1, mean_cd);
  }
  if (i < count) {
    squares_ab = AddSquare(squares_ab, Pair(a, b, i), mean_ab);
    squares_cd = AddSquare(squares_cd, Pair(c, d, i), mean_cd);
  }

  Publish(state, kOutputSeries, Low(ab, mean_ab, squares_ab), High(ab, mean_ab, squares_ab));
  // The second pair's statistics follow the first's, as the two routines
  // would leave them.
  Publish(state, kTempSeries, Low(cd, mean_cd, squares_cd), High(cd, mean_cd, squares_cd));
}
#endif

#if defined(TRAPSHADE_FOUR_WIDE)
#define FOUR_WIDE __attribute__((target("avx2")))

// Samples i to i + 3 of the four series as (a[i], b[i], c[i], d[i]), one
// register each: four loads and a transposition.
FOUR_WIDE inline __m256d AddKeepingFirstNaN(__m256d a, __m256d b) {
  __m256d sum;
  __asm__("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}

FOUR_WIDE inline void Quads(const double *a, const double *b, const double *c, const double *d,
                            int32_t i, __m256d q[4]) {
  const __m256d qa = _mm256_loadu_pd(a + i), qb = _mm256_loadu_pd(b + i);
  const __m256d qc = _mm256_loadu_pd(c + i), qd = _mm256_loadu_pd(d + i);
  const __m256d ab_even = _mm256_unpacklo_pd(qa, qb); // a0 b0 a2 b2
  const __m256d ab_odd = _mm256_unpackhi_pd(qa, qb);  // a1 b1 a3 b3
  const __m256d cd_even = _mm256_unpacklo_pd(qc, qd);
  const __m256d cd_odd = _mm256_unpackhi_pd(qc, qd);
  q[0] = _mm256_permute2f128_pd(ab_even, cd_even, 0x20);
  q[1] = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20);
  q[2] = _mm256_permute2f128_pd(ab_even, cd_even, 0x31);
  q[3] = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x31);
}

FOUR_WIDE inline __m256d Quad(const double *a, const double *b, const double *c, const double *d,
                              int32_t i) {
  return _mm256_set_pd(d[i], c[i], b[i], a[i]);
}

// The running values of the four series, one to a lane, as PairSums has
// them for two.
struct QuadSums {
  __m256d sum, min, max;

  FOUR_WIDE void Add(__m256d v) {
    sum = AddKeepingFirstNaN(v, sum);
    min = _mm256_min_pd(v, min);
    max = _mm256_max_pd(v, max);
  }
};

FOUR_WIDE inline __m256d AddSquare(__m256d squares, __m256d v, __m256d mean) {
  const __m256d d = _mm256_sub_pd(v, mean);
  return AddKeepingFirstNaN(_mm256_mul_pd(d, d), squares);
}

FOUR_WIDE inline __m128d LowPair(__m256d v) { return _mm256_castpd256_pd128(v); }
FOUR_WIDE inline __m128d HighPair(__m256d v) { return _mm256_extractf128_pd(v, 1); }

// RunStatsFused with all four series in one AVX register: each lane makes
// the same operations in the same order, four samples to a transposition.
FOUR_WIDE void RunStatsFourWide(OrbitState *state) {
  if (!CountSamples(state))
    return;
  const double *a = state->hist_a, *b = state->hist_b;
  const double *c = state->hist_c, *d = state->hist_d;
  const int32_t count = state->iteration - 1;

  const __m256d first = Quad(a, b, c, d, 0);
  QuadSums s{_mm256_setzero_pd(), first, first};
  int32_t i = 0;
  for (; i + 3 < count; i += 4) {
    __m256d q[4];
    Quads(a, b, c, d, i, q);
    s.Add(q[0]);
    s.Add(q[1]);
    s.Add(q[2]);
    s.Add(q[3]);
  }
  for (; i < count; ++i)
    s.Add(Quad(a, b, c, d, i));
  const __m256d mean = _mm256_div_pd(s.sum, _mm256_set1_pd(dStatN));

  __m256d squares = _mm256_setzero_pd();
  i = 0;
  for (; i + 3 < count; i += 4) {
    __m256d q[4];
    Quads(a, b, c, d, i, q);
    squares = AddSquare(squares, q[0], mean);
    squares = AddSquare(squares, q[1], mean);
    squares = AddSquare(squares, q[2], mean);
    squares = AddSquare(squares, q[3], mean);
  }
  for (; i < count; ++i)
    squares = AddSquare(squares, Quad(a, b, c, d, i), mean);

  const PairSums ab{LowPair(s.sum), LowPair(s.min), LowPair(s.max)};
  const PairSums cd{HighPair(s.sum), HighPair(s.min), HighPair(s.max)};
  const __m128d mean_ab = LowPair(mean), mean_cd = HighPair(mean);
  const __m128d squares_ab = LowPair(squares), squares_cd = HighPair(squares);
  Publish(state, kOutputSeries, Low(ab, mean_ab, squares_ab), High(ab, mean_ab, squares_ab));
  Publish(state, kTempSeries, Low(cd, mean_cd, squares_cd), High(cd, mean_cd, squares_cd));
}
#endif

} // namespace

void TrapStatsOut(OrbitState *state) { RunStats(state, kOutputSeries); }

void TrapStatsTemp(OrbitState *state) { RunStats(state, kTempSeries); }

void TrapFinishScalar(OrbitState *state) {
  TrapStatsOut(state);
  TrapStatsTemp(state);
  state->total = (state->out_y + state->out_x) / 2.0;
}

#if defined(__SSE2__)
void TrapFinishPairs(OrbitState *state) {
  RunStatsFused(state);
  state->total = (state->out_y + state->out_x) / 2.0;
}
#endif

#if defined(TRAPSHADE_FOUR_WIDE)
FOUR_WIDE void TrapFinishFourWide(OrbitState *state) {
  RunStatsFourWide(state);
  state->total = (state->out_y + state->out_x) / 2.0;
}
#endif

#if defined(ORBITSHADE_AVX2_ROUTINES)
ORBITSHADE_CHOSEN_ROUTINE(TrapFinish, TrapFinishPairs, TrapFinishFourWide)
#else
void TrapFinish(OrbitState *state) {
#if defined(TRAPSHADE_FOUR_WIDE)
  if (orbitshade::Avx2Active())
    return TrapFinishFourWide(state);
#endif
#if defined(__SSE2__)
  TrapFinishPairs(state);
#else
  TrapFinishScalar(state);
#endif
}
#endif

} // namespace trapshade
