// SPDX-License-Identifier: MIT
// The sine rule of row 4, which no orbit reaches through the estimates: a
// finite argument of magnitude 2^63 or more gives 0.0.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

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

} // namespace
} // namespace dimshade
