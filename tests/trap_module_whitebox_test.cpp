// SPDX-License-Identifier: MIT
// trapshade's module values, which no export shows: the band TrapBegin
// derives and the statistics seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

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

} // namespace
} // namespace trapshade
