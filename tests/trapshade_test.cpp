// SPDX-License-Identifier: MIT
// trapshade through its exports: orbit start, the eight trap tests, the
// history they record and the finish statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "plugins.h"
#include "engine/point_maps.h"

namespace orbitshade::testing {
namespace {

// Runs trapshade's rows through the plug-in's exports and checks the record and the history arrays
// they leave behind. StartedOrbit puts the band's inputs into a record, binds it and begins it; a
// test then steps points, or writes the histories itself and calls the finish. Most orbits share
// one loaded library, and tests that depend on module values fresh from load open a private one.
// Comparisons go through Bits where the sign of a zero or the exact NaN matters, and through plain
// equality or a tolerance elsewhere.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const PluginLibrary &Trap() { return SharedPlugin(kTrapshade); }

// Inputs from which the orbit start derives an open interval: its centre, called limit, is the
// length of (seed_x, seed_y), and epsilon is the distance to either edge. Seed (1, 0) with epsilon
// 0.5 gives (0.5, 1.5), the band used by many tests here.
struct Band {
  double seed_x;
  double seed_y;
  double epsilon;
};

// An orbit of `row`, bound, with the band's inputs in place and begun.
Orbit StartedOrbit(int row, Band band, std::size_t capacity = 64) {
  // A step writes the history entry at its iteration number, so capacity must be larger than the
  // highest iteration the test will step.
  Orbit orbit(kTrapshade, Trap().method(row), capacity);
  // The inputs have to be in place before Begin, which derives the band from them; the steps then
  // work with the derived edges.
  orbit.state().seed_x = band.seed_x;
  orbit.state().seed_y = band.seed_y;
  orbit.state().epsilon = band.epsilon;
  orbit.Bind();
  orbit.Begin();
  return orbit;
}

// ---------------------------------------------------------------------------
// Orbit start

TEST(TrapBegin, ResetsExactlyItsFieldsToTheirStartingValues) {
  Orbit orbit(kTrapshade, Trap().method(4));
  orbit.state().seed_x = 3.0;
  orbit.state().seed_y = 4.0;
  orbit.state().epsilon = 0.5;
  orbit.Bind();
  orbit.Run({{0.25, 0.5}, {1.0, 1.0}, {0.1, 0.2}}); // leave a previous orbit behind
  const auto before = orbit.Bytes();
  orbit.Begin();
  const OrbitState &s = orbit.state();

  const std::vector<FieldSpan> written = {
      ORBITSHADE_FIELD(int_a),    ORBITSHADE_FIELD(int_b),    ORBITSHADE_FIELD(int_c),
      ORBITSHADE_FIELD(out_x),    ORBITSHADE_FIELD(out_y),    ORBITSHADE_FIELD(out_z),
      ORBITSHADE_FIELD(dim_a),    ORBITSHADE_FIELD(dim_b),    ORBITSHADE_FIELD(dim_c),
      ORBITSHADE_FIELD(xtmp),     ORBITSHADE_FIELD(ytmp),     ORBITSHADE_FIELD(ztmp),
      ORBITSHADE_FIELD(total),    ORBITSHADE_FIELD(mean_a),   ORBITSHADE_FIELD(mean_b),
      ORBITSHADE_FIELD(mean_c),   ORBITSHADE_FIELD(mean_d),   ORBITSHADE_FIELD(spread_a),
      ORBITSHADE_FIELD(spread_b), ORBITSHADE_FIELD(spread_c), ORBITSHADE_FIELD(spread_d),
      ORBITSHADE_FIELD(max_a),    ORBITSHADE_FIELD(max_b),    ORBITSHADE_FIELD(max_c),
      ORBITSHADE_FIELD(max_d),    ORBITSHADE_FIELD(min_a),    ORBITSHADE_FIELD(min_b),
      ORBITSHADE_FIELD(min_c),    ORBITSHADE_FIELD(min_d),    ORBITSHADE_FIELD(tiny_a),
      ORBITSHADE_FIELD(tiny_b)};
  // This shows that nothing outside the list changed. It does not show that the listed fields were
  // reset, which is what the value checks below are for.
  EXPECT_EQ(UnexpectedChanges(before, orbit.Bytes(), written), "");

  EXPECT_EQ(s.int_a, 0);
  EXPECT_EQ(s.int_b, 0);
  EXPECT_EQ(s.int_c, 0);
  // Comparing bits makes a negative zero fail, which plain equality would accept.
  for (double v : {s.out_x, s.out_y, s.out_z, s.dim_a, s.dim_b, s.dim_c, s.xtmp, s.ytmp, s.ztmp,
                   s.total, s.mean_a, s.mean_b, s.mean_c, s.mean_d, s.spread_a, s.spread_b,
                   s.spread_c, s.spread_d, s.min_a, s.min_b, s.min_c, s.min_d})
    EXPECT_EQ(Bits(v), Bits(0.0));
  for (double v : {s.max_a, s.max_b, s.max_c, s.max_d})
    EXPECT_EQ(v, 1000.0);
  EXPECT_EQ(s.tiny_a, 1e-20);
  EXPECT_EQ(s.tiny_b, 1e-20);
}

// Band edges seen through row 5, whose quantity x + y is exact here: with
// limit 5 and epsilon 0.5 the band is (4.5, 5.5), strict at both ends.
TEST(TrapBegin, BandEdgesAreStrict) {
  struct Case {
    double half; // the point (half, half) gives ztmp = 2 * half exactly
    bool hit;
  };
  // Doubling is exact, so 2.25 and 2.75 land on the edges 4.5 and 5.5 and must miss, while the
  // neighbouring doubles towards the centre must hit.
  for (Case c : {Case{2.25, false}, Case{std::nextafter(2.25, 3.0), true}, Case{2.75, false},
                 Case{std::nextafter(2.75, 0.0), true}}) {
    Orbit orbit = StartedOrbit(5, {3.0, 4.0, 0.5});
    orbit.Step(c.half, c.half, 0);
    EXPECT_EQ(orbit.state().ztmp, 2 * c.half);
    // The orbit start sets out_z to zero, so a nonzero value after a single step marks a hit.
    EXPECT_EQ(orbit.state().out_z != 0.0, c.hit) << "ztmp " << orbit.state().ztmp;
  }
}

TEST(TrapBegin, EmptyBandsNeverHit) {
  // Each band would catch the point (1, 0.5), ztmp 1.25, if it had width.
  for (Band band : {Band{1.25, 0.0, 0.0}, Band{1.25, 0.0, -0.5}, Band{kNaN, 0.0, 0.5},
                    Band{1.0, kNaN, 0.5}}) {
    // Both rows compute 1.25 for this point. Epsilon 0 puts both edges on 1.25, epsilon -0.5 swaps
    // them to a lower edge of 1.75 and an upper one of 0.75, and a NaN edge makes every comparison
    // false.
    for (int row : {2, 6}) {
      Orbit orbit = StartedOrbit(row, band);
      orbit.Step(1.0, 0.5, 0);
      EXPECT_EQ(orbit.state().ztmp, 1.25);
      EXPECT_EQ(Bits(orbit.state().out_x), Bits(0.0)) << "row " << row << " eps " << band.epsilon;
      EXPECT_EQ(Bits(orbit.history(0)[0]), Bits(0.0));
    }
  }
}

// ---------------------------------------------------------------------------
// One step of each row

struct StepCase {
  const char *label;
  int row;
  Band band;
  Point point;
  double quantity;  // ztmp, or xtmp for row 8
  double quantity2; // ytmp for row 8
  double out_x;
  double out_y;
};

// Taken from the maths function the plug-in itself calls, so that scores built from it can be
// compared exactly.
const double kQuarterPi = CAtan(1.0);

std::vector<StepCase> StepCases() {
  // The band (0.5, 1.5). Row 1 turns (1, 0.5) into 1 / 1.25 = 0.8 and scores |1 - 0.7 / 0.5| =
  // 0.4. Rows 6 and 7 reach 1.25 and score ln(0.5 / 0.25) = ln 2. The origin under row 1 is
  // floored to 1e-20 per coordinate, giving 1 / 2e-40 = 5e39, far outside the band.
  const Band unit{1.0, 0.0, 0.5};
  return {
      {"row1_origin_floors_to_tiny", 1, unit, {0.0, 0.0}, 5e39, 0, 0.0, 0.0},
      {"row1_caps_both_at_50", 1, unit, {-1000.0, 1000.0}, 0.0002, 0, 0.0, 0.0},
      {"row1_band_centre_scores_zero", 1, {0.0, 2.0, 0.5}, {0.5, 0.5}, 2.0, 0, 0.0, 0.0},
      {"row1_hit", 1, unit, {1.0, 0.5}, 0.8, 0, std::fabs(1 - (1.5 - 0.8) / 0.5),
       std::fabs(1 - (1.5 - 0.8) / 0.5)},
      {"row2_hit_scores_50", 2, unit, {1.0, -0.5}, 1.25, 0, 50.0, 50.0},
      {"row5_hit_scores_half", 5, unit, {-0.75, 0.5}, 1.25, 0, 0.5, 0.5},
      {"row6_hit_scores_ln2", 6, unit, {1.0, 0.5}, 1.25, 0, CLog(2.0), CLog(2.0)},
      {"row7_hit_scores_ln2", 7, unit, {2.5, 0.5}, 1.25, 0, CLog(2.0), CLog(2.0)},
      {"row3_below_epsilon", 3, {0.0, 0.0, 3.0}, {1.0, 1.0}, 2.0, 0,
       kQuarterPi * kQuarterPi + kQuarterPi * kQuarterPi,
       kQuarterPi * kQuarterPi + kQuarterPi * kQuarterPi},
      {"row4_below_epsilon", 4, {0.0, 0.0, 3.0}, {1.0, 1.0}, 2.0, 0,
       0.1 * (kQuarterPi * kQuarterPi), 0.1 * (kQuarterPi * kQuarterPi)},
      {"row3_at_epsilon_misses", 3, {0.0, 0.0, 2.0}, {1.0, 1.0}, 2.0, 0, 0.0, 0.0},
      {"row4_at_epsilon_misses", 4, {0.0, 0.0, 2.0}, {1.0, 1.0}, 2.0, 0, 0.0, 0.0},
      {"row8_both_ratios_hit", 8, {1.0, 0.0, 1.5}, {2.0, 1.0}, 2.0, 0.5, 0.2 * CLog(1.5),
       0.2 * CLog(3.0)},
      {"row8_floors_then_divides", 8, {1.0, 0.0, 0.5}, {0.0, 1e-3}, 1e-10 / 1e-3, 1e-3 / 1e-10,
       0.0, 0.0},
  };
}

class TrapStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(TrapStepTest, StoresItsQuantityAndScoresTheHit) {
  const StepCase &c = GetParam();
  Orbit orbit = StartedOrbit(c.row, c.band);
  orbit.Step(c.point.x, c.point.y, 0);
  const OrbitState &s = orbit.state();
  // Row 8 tests two ratios, x / y and y / x, and keeps them in xtmp and ytmp. The point (2, 1)
  // gives 2 and 0.5, so it needs its own checks.
  if (c.row == 8) {
    EXPECT_EQ(s.xtmp, c.quantity);
    EXPECT_EQ(s.ytmp, c.quantity2);
    EXPECT_EQ(Bits(s.ztmp), Bits(0.0)) << "row 8 leaves ztmp";
    EXPECT_EQ(Bits(s.out_z), Bits(0.0)) << "row 8 leaves out_z";
  } else {
    EXPECT_EQ(s.ztmp, c.quantity);
    EXPECT_EQ(Bits(s.xtmp), Bits(0.0));
    if (c.out_x != 0.0) {
      EXPECT_EQ(s.out_z, c.out_x);
    }
  }
  EXPECT_EQ(s.out_x, c.out_x);
  EXPECT_EQ(s.out_y, c.out_y);
  EXPECT_EQ(orbit.history(0)[0], s.out_x);
  EXPECT_EQ(orbit.history(1)[0], s.out_y);
  EXPECT_EQ(orbit.history(0)[1], -7.0) << "only entry `iteration` is written";
}

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(WorkedValues, TrapStepTest, ::testing::ValuesIn(StepCases()),
                         [](const auto &info) { return std::string(info.param.label); });

// Checks the same hits against numbers that do not come from the runtime's arctangent: two times
// (pi / 4) squared is pi squared / 8, and a tenth of one such square is about 0.0616850275.
TEST(TrapStep, RowsThreeAndFourPeakAtTheDiagonal) {
  Orbit row3 = StartedOrbit(3, {0.0, 0.0, 3.0});
  row3.Step(1.0, 1.0, 0);
  EXPECT_NEAR(row3.state().out_x, std::numbers::pi * std::numbers::pi / 8, 1e-15);
  Orbit row4 = StartedOrbit(4, {0.0, 0.0, 3.0});
  row4.Step(1.0, 1.0, 0);
  EXPECT_NEAR(row4.state().out_x, 0.0616850275, 1e-10);
}

// Rows 6 and 7 need the quantity more than 1e-10 from limit; a band hit
// inside the guard keeps the previous outputs.
TEST(TrapStep, LogRowsKeepTheirOutputsInsideTheGuard) {
  // The first step leaves ln 2 in the outputs so that keeping them can be seen. Without the guard,
  // the second step under row 6 would score ln(0.5 / 4e-11), about 23.2.
  for (int row : {6, 7}) {
    Orbit orbit = StartedOrbit(row, {1.0, 0.0, 0.5});
    row == 6 ? orbit.Step(1.0, 0.5, 0) : orbit.Step(2.5, 0.5, 0); // hit, ln 2
    ASSERT_EQ(orbit.state().out_x, CLog(2.0));
    // ztmp = 1 + 4e-11 under row 6 and 1 + 5e-11 under row 7.
    row == 6 ? orbit.Step(1.0, 2e-5 / std::sqrt(10.0), 1) : orbit.Step(1.0 + 5e-11, 1.0, 1);
    // Confirms that rounding left the test point inside the guard, since otherwise the checks
    // below would prove nothing.
    EXPECT_LT(std::fabs(1.0 - orbit.state().ztmp), 1e-10);
    EXPECT_EQ(orbit.state().out_x, CLog(2.0)) << "row " << row;
    EXPECT_EQ(orbit.history(0)[1], CLog(2.0));
  }
}

TEST(TrapStep, RowEightGuardsKeepAndTheBandClearsEachComponent) {
  Orbit orbit = StartedOrbit(8, {1.0, 0.0, 0.5});
  orbit.Step(1.2, 1.0, 0); // both ratios in the band (0.5, 1.5)
  const double out_x = orbit.state().out_x;
  const double out_y = orbit.state().out_y;
  // The ratio is 1.2, so the score is 0.2 * ln(0.5 / 0.2), about 0.183. The expression keeps the
  // divisions unsimplified so that it rounds as the routine does and exact equality holds.
  EXPECT_EQ(out_x, 0.2 * CLog(0.5 / std::fabs(1.0 - 1.2 / 1.0)));
  EXPECT_EQ(out_y, 0.2 * CLog(0.5 / std::fabs(1.0 - 1.0 / 1.2)));
  orbit.Step(1.0, 1.0, 1); // both ratios equal limit: guards fail, outputs stay
  EXPECT_EQ(orbit.state().out_x, out_x);
  EXPECT_EQ(orbit.state().out_y, out_y);
  orbit.Step(3.0, 2.5, 2); // xtmp 1.2 stays in, ytmp 0.833 in: both rewritten
  orbit.Step(4.0, 1.0, 3); // xtmp 4 outside clears x, ytmp 0.25 outside clears y
  EXPECT_EQ(Bits(orbit.state().out_x), Bits(0.0));
  EXPECT_EQ(Bits(orbit.state().out_y), Bits(0.0));
  // Step 3 cleared both outputs. This hit makes them nonzero again, so that the next step can show
  // x being cleared while y is rewritten.
  orbit.Step(1.2, 1.0, 4);
  orbit.Step(1.8, 1.0, 5); // x outside, y = 0.556 inside
  EXPECT_EQ(Bits(orbit.state().out_x), Bits(0.0));
  EXPECT_EQ(orbit.state().out_y, 0.2 * CLog(0.5 / std::fabs(1.0 - 1.0 / 1.8)));
}

// ---------------------------------------------------------------------------
// What misses record

struct MissCase {
  int row;
  Point hit;
};

class TrapMissTest : public ::testing::TestWithParam<MissCase> {};

// Misses at iterations 0 to 2, a hit at 3, misses at 4 and 5: rows 2 to 7
// record the hit's value again, row 1 records 0.0.
TEST_P(TrapMissTest, MissesAfterAHitRecordWhatTheRowKeeps) {
  const MissCase &c = GetParam();
  Orbit orbit = StartedOrbit(c.row, {1.0, 0.0, 0.5});
  // Far from the band (0.5, 1.5) under the tested rows: row 1, for instance, gets 1 / 200 = 0.005
  // from it.
  const Point miss{10.0, 10.0};
  for (int32_t i = 0; i < 3; ++i)
    orbit.Step(miss.x, miss.y, i);
  orbit.Step(c.hit.x, c.hit.y, 3);
  const double v = orbit.state().out_x;
  ASSERT_GT(v, 0.0) << "the hit point must hit";
  orbit.Step(miss.x, miss.y, 4);
  orbit.Step(miss.x, miss.y, 5);
  const double after_miss = c.row == 1 ? 0.0 : v;
  // The leading zeros are the outputs as the orbit start left them: a miss before the first hit
  // has no earlier score to record.
  const std::vector<double> expected = {0.0, 0.0, 0.0, v, after_miss, after_miss};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(orbit.history(0)[i], expected[i]) << "hist_a[" << i << "]";
    EXPECT_EQ(orbit.history(1)[i], expected[i]) << "hist_b[" << i << "]";
  }
  EXPECT_EQ(orbit.state().out_z, v) << "out_z keeps the latest hit";
  // The folded coordinates are recorded on misses as well, unlike the scores, which depend on the
  // row.
  EXPECT_EQ(orbit.history(2)[5], 10.0);
  EXPECT_EQ(orbit.history(3)[5], 10.0);
}

INSTANTIATE_TEST_SUITE_P(RowsOneToSeven, TrapMissTest,
                         ::testing::Values(MissCase{1, {1.0, 0.5}}, MissCase{2, {1.0, -0.5}},
                                           MissCase{3, {0.5, 0.25}}, MissCase{4, {0.5, 0.25}},
                                           MissCase{5, {-0.75, 0.5}}, MissCase{6, {1.0, 0.5}},
                                           MissCase{7, {2.5, 0.5}}),
                         [](const auto &info) { return "row" + std::to_string(info.param.row); });

// ---------------------------------------------------------------------------
// What every row records of the folded coordinates

TEST(TrapRecord, FoldedCoordinatesWithEachRowsBounds) {
  // The three columns are the value expected in hist_c for the same x. Row 1 keeps |x| between
  // 1e-20 and 50, rows 2 to 7 raise it to at least 1e-10 without a cap, and row 8 uses the 1e-10
  // floor together with the cap of 50. So 80 is recorded as 50, 80 and 50.
  struct Case {
    double x;
    double row1;
    double rows2to7;
    double row8;
  };
  const std::vector<Case> cases = {
      {-3.0, 3.0, 3.0, 3.0},     {80.0, 50.0, 80.0, 50.0},  {0.0, 1e-20, 1e-10, 1e-10},
      {-kInf, 50.0, kInf, 50.0}, {1e-15, 1e-15, 1e-10, 1e-10},
  };
  for (int row = 1; row <= 8; ++row) {
    for (const Case &c : cases) {
      Orbit orbit = StartedOrbit(row, {1.0, 0.0, 0.5});
      orbit.Step(c.x, 0.5, 0);
      const double expected = row == 1 ? c.row1 : row == 8 ? c.row8 : c.rows2to7;
      EXPECT_EQ(orbit.history(2)[0], expected) << "row " << row << " x " << c.x;
      // y = 0.5 lies within the bounds of every row, so it must come through unchanged whatever x
      // is.
      EXPECT_EQ(orbit.history(3)[0], 0.5);
    }
  }
}

TEST(TrapRecord, NaNCoordinatesPassThroughAndMiss) {
  for (int row = 1; row <= 8; ++row) {
    Orbit orbit = StartedOrbit(row, {1.0, 0.0, 1.5});
    orbit.Step(0.6, 0.5, 0); // a hit under every row of the band (-0.5, 2.5)
    // A NaN with its sign bit set, so that the bit comparison below can tell whether the fold
    // removed the sign. Comparisons with NaN are false, which makes this step a miss.
    orbit.Step(-kNaN, 0.5, 1);
    const double previous = orbit.history(0)[0];
    ASSERT_NE(previous, 0.0) << "row " << row;
    // The fold takes the sign off a NaN as off any number, and what the
    // step computes from it is the folded NaN's.
    EXPECT_EQ(Bits(orbit.history(2)[1]), Bits(kNaN)) << "row " << row;
    EXPECT_EQ(Bits(row == 8 ? orbit.state().xtmp : orbit.state().ztmp), Bits(kNaN)) << "row " << row;
    EXPECT_EQ(orbit.history(3)[1], 0.5);
    // These two rows clear their outputs on a miss, while rows 2 to 7 keep the score of the hit at
    // iteration 0.
    if (row == 1 || row == 8) {
      EXPECT_EQ(Bits(orbit.state().out_x), Bits(0.0)) << "row " << row << " clears";
      EXPECT_EQ(Bits(orbit.state().out_y), Bits(0.0)) << "row " << row << " clears";
    } else {
      EXPECT_EQ(orbit.state().out_x, previous) << "row " << row << " keeps";
    }
  }
}

TEST(TrapRecord, InfiniteCoordinatesMissUnlessCapped) {
  // Row 8 is left out because it does not write ztmp.
  for (int row = 1; row <= 7; ++row) {
    Orbit orbit = StartedOrbit(row, {0.0, 0.0, 3.0});
    orbit.Step(kInf, 0.5, 0);
    // Row 1 caps the infinity at 50 before squaring, which leaves 1 / 2500.25; the other rows
    // carry it into ztmp.
    const double expected = row == 1 ? 1 / (2500.0 + 0.25) : kInf;
    EXPECT_EQ(orbit.state().ztmp, expected) << "row " << row;
  }
}

TEST(TrapRecord, RepeatedIterationsOverwriteAndAliasedArraysKeepTheLastStore) {
  Orbit orbit = StartedOrbit(2, {1.0, 0.0, 0.5});
  orbit.Step(1.0, -0.5, 2);
  // Same iteration as the hit before it, so entry 2 of all four arrays is written again: the
  // coordinates are replaced, and the kept score of 50 is stored once more.
  orbit.Step(3.0, 4.0, 2);
  EXPECT_EQ(orbit.history(0)[2], 50.0) << "the miss records the kept hit";
  EXPECT_EQ(orbit.history(2)[2], 3.0);
  EXPECT_EQ(orbit.history(3)[2], 4.0);

  std::vector<double> shared(8, -7.0);
  OrbitState &s = orbit.state();
  // The record holds plain pointers that a host may set as it likes. With one array behind all
  // four, the value left in entry 1 reveals which store came last.
  s.hist_a = s.hist_b = s.hist_c = s.hist_d = shared.data();
  orbit.Step(0.25, 0.75, 1);
  EXPECT_EQ(shared[1], 0.75) << "hist_d is stored last";
  s.hist_d = orbit.history(3).data();
  orbit.Step(0.25, 0.75, 1);
  EXPECT_EQ(shared[1], 0.25) << "then hist_c";
}

// ---------------------------------------------------------------------------
// Finish statistics over given histories

struct FinishCase {
  const char *label;
  std::vector<double> samples; // written to all four histories
  // One more than the number of samples, because the finish leaves out the entry of the last step:
  // ten samples go with iteration 11.
  int32_t iteration;
  double mean;
  double min;
  // In these cases it equals the samples' range held between 1e-20 and 1e20: 9 for the ramp, 1e-20
  // for a constant series and 1e20 for a range of 1e21.
  double max;
  // The root of the summed squared deviations, not divided by the count. Ten samples of 0 and 1
  // around 0.5 give sqrt(10 * 0.25) = sqrt(2.5). The sum is held between 1e-20 and 1e20, hence
  // 1e-10 and 1e10 below.
  double spread;
  // The expected values follow 2 - 1 / u, where r = ln(max / spread) / ln(count) and u is the
  // larger of r and 1 - r. For the alternating series r = ln(1 / 1.5811) / ln 10 = -0.199, so u =
  // 1.199 and the estimate is 1.166. Two samples 0 and 1 give r = 0.5, where both choices of u
  // meet, and the estimate is 0.
  double estimate;
  double tolerance; // 0 for an exact estimate
};

std::vector<FinishCase> FinishCases() {
  std::vector<double> alternating, ramp, constant(10, 1.0);
  for (int i = 0; i < 10; ++i) {
    alternating.push_back(i % 2);
    ramp.push_back(i);
  }
  const double n10 = CLog(10.0);
  return {
      {"alternating_0_1", alternating, 11, 0.5, 0.0, 1.0, std::sqrt(2.5), 1.16595, 5e-6},
      {"ramp_0_to_9", ramp, 11, 4.5, 0.0, 9.0, std::sqrt(82.5), 1.00397, 5e-6},
      {"one_sample", {7.0}, 2, 7.0, 0.0, 1e-20, 1e-10, 2.0, 0.0},
      {"constant_series", constant, 11, 1.0, 0.0, 1e-20, 1e-10, 2 - n10 / (n10 + 10 * n10),
       1e-12},
      {"two_samples_fold_at_half", {0.0, 1.0}, 3, 0.5, 0.0, 1.0, std::sqrt(0.5), 0.0, 1e-15},
      {"range_above_1e20", {0.0, 1e21}, 3, 5e20, 0.0, 1e20, 1e10, 2 - 1 / (1 + CLog(5e9) / CLog(2.0)),
       1e-12},
  };
}

class TrapFinishTest : public ::testing::TestWithParam<FinishCase> {};

TEST_P(TrapFinishTest, ReducesBothPairsOfHistories) {
  const FinishCase &c = GetParam();
  Orbit orbit = StartedOrbit(1, {1.0, 0.0, 0.5});
  // The histories are written directly, without any steps, so the statistics are tested apart from
  // the scoring of a row.
  for (int h = 0; h < 4; ++h) {
    std::copy(c.samples.begin(), c.samples.end(), orbit.history(h).begin());
    // An entry this large would swamp the mean and the range if the finish read it.
    orbit.history(h)[c.iteration - 1] = 1e300; // the last step's entry never enters
  }
  orbit.Finish(c.iteration);
  const OrbitState &s = orbit.state();
  for (double mean : {s.mean_a, s.mean_b, s.mean_c, s.mean_d})
    EXPECT_EQ(mean, c.mean);
  for (double min : {s.min_a, s.min_b, s.min_c, s.min_d})
    EXPECT_EQ(Bits(min), Bits(c.min));
  for (double max : {s.max_a, s.max_b, s.max_c, s.max_d})
    EXPECT_EQ(max, c.max);
  for (double spread : {s.spread_a, s.spread_b, s.spread_c, s.spread_d})
    EXPECT_EQ(spread, c.spread);
  for (double estimate : {s.out_x, s.out_y, s.dim_a, s.dim_b}) {
    if (c.tolerance == 0.0) {
      EXPECT_EQ(estimate, c.estimate);
    } else {
      EXPECT_NEAR(estimate, c.estimate, c.tolerance);
    }
  }
  EXPECT_EQ(s.total, (s.out_y + s.out_x) / 2.0);
}

INSTANTIATE_TEST_SUITE_P(WorkedValues, TrapFinishTest, ::testing::ValuesIn(FinishCases()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(TrapFinish, ShortOrbitsWriteOnlyTotal) {
  // The smallest int32_t is included because subtracting one from it would overflow, so the finish
  // has to deal with short orbits before relying on iteration - 1.
  for (int32_t iteration : {1, 0, -5, std::numeric_limits<int32_t>::min()}) {
    Orbit orbit = StartedOrbit(2, {1.0, 0.0, 0.5});
    orbit.state().out_x = 1.0;
    orbit.state().out_y = 2.0;
    const auto before = orbit.Bytes();
    orbit.Finish(iteration);
    // iteration is permitted because Orbit::Finish stores its argument there before calling the
    // hook; total is the routine's own write, the mean of 1 and 2.
    EXPECT_EQ(UnexpectedChanges(before, orbit.Bytes(),
                                {ORBITSHADE_FIELD(total), ORBITSHADE_FIELD(iteration)}),
              "")
        << iteration;
    EXPECT_EQ(orbit.state().total, 1.5);
    EXPECT_EQ(orbit.state().max_a, 1000.0) << "the orbit start's seeds remain";
  }
}

TEST(TrapFinish, NaNSamplesPoisonTheirSeriesButNotTheExtremes) {
  Orbit orbit = StartedOrbit(1, {1.0, 0.0, 0.5});
  // The position of the NaN is what differs. The extremes start from sample 0, so a NaN there
  // stays, while a later one loses every comparison and is passed over. Sums take in a NaN from
  // either place.
  const std::vector<double> a = {0.0, 2.0, kNaN, 1.0}, c = {kNaN, 2.0, 3.0, 1.0};
  std::copy(a.begin(), a.end(), orbit.history(0).begin());
  std::copy(a.begin(), a.end(), orbit.history(1).begin());
  std::copy(c.begin(), c.end(), orbit.history(2).begin());
  std::copy(c.begin(), c.end(), orbit.history(3).begin());
  orbit.Finish(5);
  const OrbitState &s = orbit.state();
  EXPECT_TRUE(std::isnan(s.mean_a));
  EXPECT_TRUE(std::isnan(s.spread_a));
  EXPECT_TRUE(std::isnan(s.out_x));
  EXPECT_TRUE(std::isnan(s.total));
  EXPECT_EQ(s.min_a, 0.0) << "a NaN after sample 0 is ignored by the extremes";
  EXPECT_EQ(s.max_a, 2.0);
  EXPECT_TRUE(std::isnan(s.min_c)) << "a NaN sample 0 sticks";
  EXPECT_TRUE(std::isnan(s.max_c));
  EXPECT_TRUE(std::isnan(s.dim_a));
}

// ---------------------------------------------------------------------------
// Whole orbits

std::vector<Point> MandelbrotOrbit(double cx, double cy, int steps) {
  std::vector<Point> points;
  // The starting point (0, 0) is not recorded; the first entry is the result of one iteration.
  double x = 0.0, y = 0.0;
  for (int i = 0; i < steps; ++i) {
    maps::Quadratic::Iterate(x, y, cx, cy);
    points.push_back({x, y});
  }
  return points;
}

TEST(TrapOrbit, TheLastStepNeverEntersTheFinish) {
  for (int row = 1; row <= 8; ++row) {
    std::vector<Point> points = MandelbrotOrbit(-0.12, 0.74, 40);
    Orbit first = StartedOrbit(row, {0.3, 0.4, 0.2});
    first.Run(points);
    // Replaces step 39 of 40. The finish runs with iteration 40 and must stop at entry 38, so both
    // orbits have to give identical bits.
    points.back() = {0.6, 0.0}; // a point that hits many bands
    Orbit second = StartedOrbit(row, {0.3, 0.4, 0.2});
    second.Run(points);
    // The selection covers both pairs of series: the outputs come from the score histories, and
    // the dim, spread and mean fields from the recorded coordinates.
    for (double OrbitState::*f : {&OrbitState::out_x, &OrbitState::out_y, &OrbitState::total,
                                  &OrbitState::dim_a, &OrbitState::dim_b, &OrbitState::spread_c,
                                  &OrbitState::mean_d})
      EXPECT_EQ(Bits(first.state().*f), Bits(second.state().*f)) << "row " << row;
  }
}

// Module values carry over between orbits (the band, the folded point, the
// statistics scratch) but never into results: an orbit run after others on
// one instance matches the same orbit on a freshly loaded one.
TEST(TrapOrbit, ModuleValuesFromEarlierOrbitsDoNotLeak) {
  const std::vector<Point> earlier = MandelbrotOrbit(-0.75, 0.1, 60);
  const std::vector<Point> probe = MandelbrotOrbit(0.28, 0.53, 30);
  for (int row = 0; row <= 8; ++row) {
    // The earlier orbit runs on another row with another band: row 0 follows row 4 and row 5
    // follows row 1. A value left over in the module would therefore differ from what the tested
    // row needs.
    Orbit used = StartedOrbit(((row + 3) % 8) + 1, {2.0, 1.0, 0.7});
    used.Run(earlier);
    Orbit reused(kTrapshade, Trap().method(row));
    reused.state().seed_x = 0.1;
    reused.state().seed_y = 0.2;
    reused.state().epsilon = 0.3;
    reused.Bind();
    reused.Run(probe);

    // Declared before the orbit that uses it, so that the library is destroyed after that orbit.
    const PluginLibrary fresh_library = FreshPlugin(kTrapshade);
    Orbit fresh(kTrapshade, fresh_library.method(row));
    fresh.state().seed_x = 0.1;
    fresh.state().seed_y = 0.2;
    fresh.state().epsilon = 0.3;
    fresh.Bind();
    fresh.Run(probe);

    // The hook slot holds each instance's own routine and the history
    // pointers each record's own arrays; every other byte matches.
    EXPECT_EQ(UnexpectedChanges(reused.Bytes(), fresh.Bytes(),
                                {ORBITSHADE_FIELD(finish_a), ORBITSHADE_FIELD(hist_a),
                                 ORBITSHADE_FIELD(hist_b), ORBITSHADE_FIELD(hist_c),
                                 ORBITSHADE_FIELD(hist_d)}),
              "")
        << "row " << row;
    // The record holds only pointers to the histories, so the byte comparison above says nothing
    // about their content, and the entries are compared one by one.
    for (int h = 0; h < 4; ++h)
      for (std::size_t i = 0; i < probe.size(); ++i)
        EXPECT_EQ(Bits(reused.history(h)[i]), Bits(fresh.history(h)[i])) << "row " << row;
  }
}

TEST(TrapOrbit, ABandIsEmptyUntilTheFirstOrbitStart) {
  // The shared instance may already hold a band from another test, so this needs a library in
  // which no orbit has been started.
  const PluginLibrary library = FreshPlugin(kTrapshade);
  Orbit orbit(kTrapshade, library.method(2));
  orbit.state().out_x = 0.25;
  // The record's epsilon is 0.5 and its seeds are zero, so a band derived from them would be
  // (-0.5, 0.5) and would catch the origin. The kept 0.25 shows that no such band exists yet.
  orbit.Step(0.0, 0.0, 0); // no begin: the band is (0, 0)
  EXPECT_GT(orbit.state().ztmp, 0.0);
  EXPECT_EQ(orbit.state().out_x, 0.25);
  EXPECT_EQ(orbit.history(0)[0], 0.25);
}

TEST(TrapOrbit, RowZeroRunsTheFullOrbitStart) {
  Orbit orbit = StartedOrbit(0, {3.0, 4.0, 0.5});
  orbit.Run({{0.5, 0.5}, {4.0, 3.0}, {0.0, 0.0}});
  const OrbitState &s = orbit.state();
  for (double v : {s.out_x, s.out_y, s.total, s.dim_a, s.dim_b, s.out_z, s.dim_c})
    EXPECT_EQ(Bits(v), Bits(0.0));
  EXPECT_EQ(s.int_c, 0);
  // The starting value is still there after a finish with iteration 3, which is long enough for
  // statistics on the trap rows; row 0 therefore runs none.
  EXPECT_EQ(s.max_c, 1000.0);
  EXPECT_EQ(s.tiny_b, 1e-20);
}

} // namespace
} // namespace orbitshade::testing
