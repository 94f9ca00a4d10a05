// SPDX-License-Identifier: MIT
// trapshade's module values, which no export shows: the band TrapBegin
// derives and the statistics seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "trap_module.h"

namespace trapshade {
namespace {

struct BandCase {
  double seed_x, seed_y, epsilon;
  double limit, hi, lo;
};

TEST(TrapBeginBand, DerivesLimitAndEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const BandCase &c : {BandCase{3.0, 4.0, 0.5, 5.0, 5.5, 4.5},
                            BandCase{0.0, 0.0, 0.25, 0.0, 0.25, -0.25},
                            BandCase{-3.0, 4.0, 0.0, 5.0, 5.0, 5.0},
                            BandCase{1.0, 0.0, -0.5, 1.0, 0.5, 1.5}}) {
    OrbitState state;
    std::memset(&state, 0, sizeof state);
    state.seed_x = c.seed_x;
    state.seed_y = c.seed_y;
    state.epsilon = c.epsilon;
    dStatX = dStatY = 7.0;
    TrapBegin(&state);
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(dStrands_HI, c.hi);
    EXPECT_EQ(dStrands_LO, c.lo);
    EXPECT_EQ(dStatX, 1e-20);
    EXPECT_EQ(dStatY, 1e-20);
  }
  OrbitState state;
  std::memset(&state, 0, sizeof state);
  state.seed_x = nan;
  state.epsilon = 0.5;
  TrapBegin(&state);
  EXPECT_TRUE(std::isnan(limit) && std::isnan(dStrands_HI) && std::isnan(dStrands_LO));
}

TEST(TrapStatsScratch, ShortOrbitsZeroTheEstimates) {
  OrbitState state;
  std::memset(&state, 0, sizeof state);
  TrapBegin(&state);
  state.iteration = 1;
  TrapStatsOut(&state);
  EXPECT_EQ(dStatN, 0.0);
  EXPECT_EQ(dStatX, 0.0);
  EXPECT_EQ(dStatY, 0.0);
}


// The offset of the first 8-byte word that differs, or `size`. Two NaNs
// count as the same: which operand's NaN an addition passes on is the
// compiler's choice of operand order, and no target promises it.
std::size_t FirstDifference(const void *a, const void *b, std::size_t size) {
  for (std::size_t at = 0; at < size; at += 8) {
    double x, y;
    std::memcpy(&x, static_cast<const char *>(a) + at, 8);
    std::memcpy(&y, static_cast<const char *>(b) + at, 8);
    if (std::memcmp(&x, &y, 8) != 0 && !(std::isnan(x) && std::isnan(y)))
      return at;
  }
  return size;
}

// A NaN with the given sign and payload bits.
double NaNWith(bool negative, std::uint64_t payload) {
  const std::uint64_t bits =
      (negative ? 0x8000000000000000u : 0u) | 0x7ff8000000000000u | (payload & 0x7ffffffffffffu);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// The finishes that run the series side by side on this machine: the SSE2
// one everywhere, the AVX2 one where the processor has it.
std::vector<std::pair<const char *, OrbitRoutine>> SideBySideFinishes() {
  std::vector<std::pair<const char *, OrbitRoutine>> finishes{{"TrapFinish", TrapFinish}};
#if defined(__SSE2__)
  finishes.push_back({"TrapFinishPairs", TrapFinishPairs});
#endif
#if defined(TRAPSHADE_FOUR_WIDE)
  if (__builtin_cpu_supports("avx2"))
    finishes.push_back({"TrapFinishFourWide", TrapFinishFourWide});
#endif
  return finishes;
}

// Each finish with its series side by side against the two statistics
// routines one after the other: every field of the record and every module
// value, bit for bit, over series of many lengths and kinds. The
// side-by-side finishes agree with each other to the bit, NaNs included,
// whatever their payloads: they are the two paths of one x86-64 build.
TEST(TrapFinishPaths, SideBySideGivesTheBitsOfOnePairAtATime) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 random(20261221);
  auto sample = [&](int kind) -> double {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    switch (kind) {
    case 0: return unit(random);                                   // scores in [0, 1)
    case 1: return std::ldexp(unit(random), static_cast<int>(random() % 140) - 70); // wide range
    case 2: return static_cast<double>(random() % 3);              // ties and repeats
    case 3: return 1e-20 * unit(random);                           // at the range guard
    case 4: return std::ldexp(unit(random) - 0.5, 40);             // squares beyond 1e20
    case 5: return random() % 4 == 0 ? NaNWith(random() % 2, random()) : unit(random); // payloads
    default: {
      const double special[] = {0.0, -0.0, inf, -inf, nan, 1e-10, 50.0};
      return random() % 8 == 0 ? special[random() % 7] : unit(random);
    }
    }
  };
  const auto finishes = SideBySideFinishes();
  std::vector<double> history(4 * 300);
  int series = 0;
  for (int32_t iteration : {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 64, 299}) {
    for (int kind = 0; kind < 7; ++kind) {
      for (int round = 0; round < 8; ++round, ++series) {
        for (double &v : history)
          v = sample(kind);
        OrbitState want;
        std::memset(&want, 0, sizeof want);
        want.hist_a = history.data();
        want.hist_b = history.data() + 300;
        want.hist_c = history.data() + 600;
        want.hist_d = history.data() + 900;
        want.iteration = iteration;
        want.out_x = sample(0);
        want.out_y = sample(0);
        const OrbitState start = want;

        dStatX = dStatY = dStatRatio = dStatLogN = dStatN = 3.0;
        TrapFinishScalar(&want);
        const double module_want[] = {dStatN, dStatLogN, dStatRatio, dStatX, dStatY};
        OrbitState first_side_by_side{};
        double first_module[5] = {};
        for (std::size_t f = 0; f < finishes.size(); ++f) {
          const auto &[name, finish] = finishes[f];
          OrbitState got = start;
          dStatX = dStatY = dStatRatio = dStatLogN = dStatN = 3.0;
          finish(&got);
          const double module_got[] = {dStatN, dStatLogN, dStatRatio, dStatX, dStatY};

          EXPECT_EQ(FirstDifference(&want, &got, sizeof want), sizeof want)
              << name << ": record byte, iteration " << iteration << ", kind " << kind
              << ", round " << round;
          EXPECT_EQ(FirstDifference(module_want, module_got, sizeof module_want),
                    sizeof module_want)
              << name << ": module value byte, iteration " << iteration << ", kind " << kind;
          if (f == 0) {
            first_side_by_side = got;
            std::memcpy(first_module, module_got, sizeof first_module);
          } else {
            EXPECT_EQ(std::memcmp(&first_side_by_side, &got, sizeof got), 0)
                << name << " against " << finishes[0].first << ": record, iteration "
                << iteration << ", kind " << kind << ", round " << round;
            EXPECT_EQ(std::memcmp(first_module, module_got, sizeof first_module), 0)
                << name << " against " << finishes[0].first << ": module values, iteration "
                << iteration << ", kind " << kind;
          }
        }
      }
    }
  }
  EXPECT_EQ(series, 784);
}

#if defined(ORBITSHADE_AVX2_ROUTINES)
// Each trap step's SSE2 and AVX2 builds against each other: every byte of
// the record, the history entries and the module values, over points and
// records with NaNs of any sign and payload, the bounds and the band.
TEST(TrapStepPaths, Avx2GivesTheBitsOfSse2) {
  if (!__builtin_cpu_supports("avx2"))
    GTEST_SKIP() << "no AVX2 on this processor";
  const OrbitRoutine sse2_steps[] = {TrapStep1Sse2, TrapStep2Sse2, TrapStep3Sse2, TrapStep4Sse2,
                                     TrapStep5Sse2, TrapStep6Sse2, TrapStep7Sse2, TrapStep8Sse2};
  const OrbitRoutine avx2_steps[] = {TrapStep1Avx2, TrapStep2Avx2, TrapStep3Avx2, TrapStep4Avx2,
                                     TrapStep5Avx2, TrapStep6Avx2, TrapStep7Avx2, TrapStep8Avx2};
  std::mt19937_64 random(20270102);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto value = [&]() -> double {
    switch (random() % 5) {
    case 0: return NaNWith(random() % 2, random());
    case 1: return std::ldexp(unit(random), static_cast<int>(random() % 80) - 40);
    case 2: return random() % 2 ? 0.0 : -0.0;
    default: return unit(random);
    }
  };
  constexpr int kEntries = 8;
  for (int row = 0; row < 8; ++row) {
    for (int round = 0; round < 200; ++round) {
      double history[2][4 * kEntries] = {};
      OrbitState state[2];
      std::memset(&state[0], 0, sizeof state[0]);
      state[0].seed_x = unit(random);
      state[0].seed_y = unit(random);
      state[0].epsilon = random() % 8 == 0 ? value() : 0.05 + 0.3 * std::fabs(unit(random));
      TrapBegin(&state[0]);
      state[0].out_x = value();
      state[0].out_y = value();
      state[0].out_z = value();
      state[1] = state[0];
      double module[2][2];
      for (int path = 0; path < 2; ++path) {
        OrbitState &s = state[path];
        s.hist_a = history[path];
        s.hist_b = history[path] + kEntries;
        s.hist_c = history[path] + 2 * kEntries;
        s.hist_d = history[path] + 3 * kEntries;
      }
      std::mt19937_64 points(random());
      for (int i = 0; i < kEntries; ++i) {
        const std::uint64_t seed = points();
        for (int path = 0; path < 2; ++path) {
          random.seed(seed);
          // Points near the band as well as anywhere.
          const double r = std::sqrt(limit) * (1 + 0.3 * unit(random));
          state[path].x = random() % 3 ? r * unit(random) : value();
          state[path].y = random() % 3 ? r * unit(random) : value();
          state[path].iteration = i;
          (path == 0 ? sse2_steps : avx2_steps)[row](&state[path]);
          module[path][0] = temps.xtemp;
          module[path][1] = temps.ytemp;
        }
        ASSERT_EQ(std::memcmp(module[0], module[1], sizeof module[0]), 0)
            << "row " << row + 1 << ", round " << round << ", step " << i << ": xtemp, ytemp";
      }
      OrbitState got = state[1];
      got.hist_a = state[0].hist_a;
      got.hist_b = state[0].hist_b;
      got.hist_c = state[0].hist_c;
      got.hist_d = state[0].hist_d;
      EXPECT_EQ(std::memcmp(&state[0], &got, sizeof got), 0)
          << "row " << row + 1 << ", round " << round << ": record";
      EXPECT_EQ(std::memcmp(history[0], history[1], sizeof history[0]), 0)
          << "row " << row + 1 << ", round " << round << ": histories";
    }
  }
}
#endif

} // namespace
} // namespace trapshade
