// SPDX-License-Identifier: MIT
// What no orbit through the exports pins down: the sine rule of row 4, which
// the estimates never reach (a finite argument of magnitude 2^63 or more
// gives 0.0), and the step's two paths against each other.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include "dim_module.h"
#include "plugins.h"

namespace dimshade {
namespace {

TEST(BoundedSine, HugeFiniteArgumentsGiveZero) {
  const double two63 = 0x1p63;
  const double inf = std::numeric_limits<double>::infinity();
  for (double a : {two63, -two63, DBL_MAX, -DBL_MAX, 0x1p64})
    EXPECT_EQ(BoundedSine(a), 0.0) << a;
  for (double a : {std::nextafter(two63, 0.0), -std::nextafter(two63, 0.0), 19.9, -0.0, 1e-300})
    EXPECT_EQ(BoundedSine(a), orbitshade::testing::CSin(a)) << a;
  EXPECT_TRUE(std::isnan(BoundedSine(inf)));
  EXPECT_TRUE(std::isnan(BoundedSine(-inf)));
  EXPECT_TRUE(std::isnan(BoundedSine(std::numeric_limits<double>::quiet_NaN())));
}

// The step with both components side by side against one at a time: every
// byte of the record over orbits of every kind of value, the bounds and
// the special values among them, from the orbit's start and from records
// of any content (sums of -0.0 and NaN extremes among them).
TEST(DimStepPaths, SideBySideGivesTheBitsOfOneAtATime) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double special[] = {0.0,   -0.0, 1e-20, -1e-20, 1e20, -1e20, inf, -inf, nan, -nan,
                            1e-19, 1e19, std::nextafter(1e-20, 1.0), std::nextafter(1e20, 0.0)};
  std::mt19937_64 random(20261221);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto sample = [&](int kind) -> double {
    switch (kind) {
    case 0: return 2 * unit(random);                                                // orbits
    case 1: return std::ldexp(unit(random), static_cast<int>(random() % 160) - 80); // the bounds
    case 2: return static_cast<double>(static_cast<int>(random() % 5) - 2);         // ties
    default: return random() % 4 == 0 ? special[random() % std::size(special)] : unit(random);
    }
  };
  for (int kind = 0; kind < 4; ++kind) {
    for (int round = 0; round < 50; ++round) {
      OrbitState want;
      std::memset(&want, 0, sizeof want);
      const bool begun = round % 2 == 0;
      if (begun) {
        DimBegin(&want);
      } else {
        for (double *field : {&want.mean_a, &want.mean_b, &want.spread_a, &want.spread_b,
                              &want.max_a, &want.min_a, &want.max_b, &want.min_b})
          *field = special[random() % std::size(special)];
      }
      OrbitState got = want;
      const int first = begun ? 0 : static_cast<int>(random() % 2);
      const int steps = 1 + static_cast<int>(random() % 40);
      for (int i = first; i < steps; ++i) {
        want.x = got.x = sample(kind);
        want.y = got.y = sample(kind);
        want.iteration = got.iteration = i;
        DimStepScalar(&want);
        DimStep(&got);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0)
            << "kind " << kind << ", round " << round << ", step " << i << ": x " << want.x
            << ", y " << want.y;
      }
    }
  }
}

#if defined(ORBITSHADE_AVX2_ROUTINES)
// The step's SSE2 and AVX2 builds against each other, every byte of the
// record, over values and records as above and NaNs of any sign and
// payload: which NaN an operation passes on must not depend on the build.
TEST(DimStepPaths, Avx2GivesTheBitsOfSse2) {
  if (!__builtin_cpu_supports("avx2"))
    GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 random(20270102);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto value = [&]() -> double {
    switch (random() % 4) {
    case 0: {
      const std::uint64_t bits = (random() & 0x8000000000000000u) | 0x7ff8000000000000u |
                                 (random() & 0x7ffffffffffffu);
      double v;
      std::memcpy(&v, &bits, 8);
      return v;
    }
    case 1: return std::ldexp(unit(random), static_cast<int>(random() % 160) - 80);
    default: return unit(random);
    }
  };
  for (int round = 0; round < 200; ++round) {
    OrbitState sse2;
    std::memset(&sse2, 0, sizeof sse2);
    for (double *field : {&sse2.mean_a, &sse2.mean_b, &sse2.spread_a, &sse2.spread_b,
                          &sse2.max_a, &sse2.min_a, &sse2.max_b, &sse2.min_b})
      *field = value();
    OrbitState avx2 = sse2;
    for (int i = static_cast<int>(random() % 2); i < 30; ++i) {
      sse2.x = avx2.x = value();
      sse2.y = avx2.y = value();
      sse2.iteration = avx2.iteration = i;
      DimStepSse2(&sse2);
      DimStepAvx2(&avx2);
      ASSERT_EQ(std::memcmp(&sse2, &avx2, sizeof sse2), 0) << "round " << round << ", step " << i;
    }
  }
}
#endif

} // namespace
} // namespace dimshade
