// SPDX-License-Identifier: MIT
// dimshade and dimshade-early through their exports: orbit start, moment
// accumulation, both estimates and the six output mappings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "plugins.h"

namespace orbitshade::testing {
namespace {

// Runs the dimension methods of dimshade and dimshade-early on small hand-computed orbits and
// compares the record afterwards with expected bits or tolerances. An orbit is bound, begun,
// stepped and finished in that order, and the steps and the finish share fields: mean_a, mean_b,
// spread_a and spread_b hold running sums and sums of squares until the finish reduces them in
// place. Accumulation is tested on both builds at once, while the estimates have separate suites
// because the builds reduce, bound and stop differently. Some tests write sums, extremes or the
// scale straight into the record between begin and finish to reach an exact edge.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three times 1e-20 in double arithmetic, one ulp below the double nearest
// to 3e-20.
constexpr double kTinyRangeMax = 2.9999999999999997e-20;
static_assert(kTinyRangeMax == 3 * 1e-20);

// The iteration is given explicitly instead of being counted, so a case can start at 1 or return
// to 0, which changes how the extremes are seeded.
struct Step {
  int32_t iteration;
  double x;
  double y;
};

// The bind comes first because the finish is reached through the hook slot that it fills.
Orbit BegunOrbit(const PluginKind &kind, int row) {
  Orbit orbit(kind, SharedPlugin(kind).method(row));
  orbit.Bind();
  orbit.Begin();
  return orbit;
}

// Leaves the finish to the caller, which may first edit the record or choose an iteration that
// does not match the number of steps.
void RunSteps(Orbit &orbit, const std::vector<Step> &steps) {
  for (const Step &s : steps)
    orbit.Step(s.x, s.y, s.iteration);
}

std::string Label(const PluginKind &kind) {
  std::string name = kind.name;
  // GoogleTest accepts only letters, digits and underscores in a parameter name, so a dash in a
  // library's name has to be replaced.
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

// ---------------------------------------------------------------------------
// Orbit start and accumulation: the same code in both builds

class DimBothBuildsTest : public ::testing::TestWithParam<PluginKind> {};

// The second begin must leave the same bytes as the first, so nothing it writes may depend on what
// the record held before.
TEST_P(DimBothBuildsTest, BeginWritesItsFieldsOnlyAndIsIdempotent) {
  Orbit orbit(GetParam(), SharedPlugin(GetParam()).method(3));
  orbit.Bind();
  const auto before = orbit.Bytes();
  orbit.Begin();
  const auto once = orbit.Bytes();
  orbit.Begin();
  EXPECT_EQ(once, orbit.Bytes());
  // A changed byte outside these fields is reported, which covers the hook slots, the history
  // pointers and the host's inputs.
  const std::vector<FieldSpan> written = {
      ORBITSHADE_FIELD(int_a),    ORBITSHADE_FIELD(int_b),    ORBITSHADE_FIELD(int_c),
      ORBITSHADE_FIELD(out_x),    ORBITSHADE_FIELD(out_y),    ORBITSHADE_FIELD(out_z),
      ORBITSHADE_FIELD(dim_a),    ORBITSHADE_FIELD(dim_b),    ORBITSHADE_FIELD(dim_c),
      ORBITSHADE_FIELD(total),    ORBITSHADE_FIELD(spread_a), ORBITSHADE_FIELD(spread_b),
      ORBITSHADE_FIELD(mean_a),   ORBITSHADE_FIELD(mean_b),   ORBITSHADE_FIELD(max_a),
      ORBITSHADE_FIELD(min_a),    ORBITSHADE_FIELD(max_b),    ORBITSHADE_FIELD(min_b)};
  EXPECT_EQ(UnexpectedChanges(before, once, written), "");
  const OrbitState &s = orbit.state();
  // The OR is zero only if the three integers are. The doubles below are compared as bits because
  // -0.0 == 0.0 would otherwise pass.
  EXPECT_EQ(s.int_a | s.int_b | s.int_c, 0);
  for (double v : {s.out_x, s.out_y, s.out_z, s.dim_a, s.dim_b, s.dim_c, s.total, s.spread_a,
                   s.spread_b, s.mean_a, s.mean_b})
    EXPECT_EQ(Bits(v), Bits(0.0));
  // The extremes start at 10 and -10 rather than at infinities. Without a step at iteration 0, a
  // value such as 3.0 therefore moves neither of them, while 12.0 raises the maximum.
  EXPECT_EQ(s.max_a, 10.0);
  EXPECT_EQ(s.min_a, -10.0);
  EXPECT_EQ(s.max_b, 10.0);
  EXPECT_EQ(s.min_b, -10.0);
}

// Expected record after the steps and before any finish, so the mean fields are plain sums and the
// spread fields sums of squares.
struct AccumulateCase {
  const char *label;
  std::vector<Step> steps;
  double mean_a, spread_a, min_a, max_a;
  double mean_b, spread_b, min_b, max_b;
};

// A value counts only if its magnitude lies strictly between 1e-20 and 1e20, but iteration 0 puts
// its value into both extremes without that test. In the first case x = 0.0 is left out of the
// sums yet becomes the minimum, and the rest give 0.5 + 0.25 = 0.75 and 0.25 + 0.0625 = 0.3125. In
// the NaN case the sums are 3 - 4 = -1 and 9 + 16 = 25, while the extremes stay NaN because no
// ordered comparison with NaN is true.
std::vector<AccumulateCase> AccumulateCases() {
  return {
      {"first_point_seeds_extremes_outside_the_band",
       {{0, 0.0, 1.0}, {1, 0.5, 1.0}, {2, 0.25, 1.0}},
       0.75, 0.3125, 0.0, 0.5, 3.0, 3.0, 1.0, 1.0},
      {"band_edges_are_outside",
       {{0, 2.0, 2.0}, {1, 1e-20, 1e20}, {2, -1e20, -1e-20}, {3, 1.5e-20, 9.9e19}},
       2.0 + 1.5e-20, 4.0 + 1.5e-20 * 1.5e-20, 1.5e-20, 2.0, 2.0 + 9.9e19, 4.0 + 9.9e19 * 9.9e19,
       2.0, 9.9e19},
      {"nan_first_point_sticks_in_the_extremes",
       {{0, kNaN, -1.0}, {1, 3.0, -2.0}, {2, -4.0, 0.0}},
       -1.0, 25.0, kNaN, kNaN, -3.0, 5.0, -2.0, -1.0},
      {"no_step_at_iteration_zero_keeps_the_seeds",
       {{1, 3.0, -9.5}, {2, -2.0, 12.0}},
       1.0, 13.0, -10.0, 10.0, 2.5, 234.25, -10.0, 12.0},
      {"iteration_zero_again_reseeds_extremes_not_sums",
       {{0, 1.0, 1.0}, {1, 5.0, -5.0}, {0, 2.0, 0.5}},
       8.0, 30.0, 2.0, 2.0, -3.5, 26.25, 0.5, 0.5},
  };
}

// A value rejected in x must not keep the y of the same step from counting: in the NaN case the
// first point adds nothing to mean_a, but its y = -1.0 is part of the -3.0 in mean_b.
TEST_P(DimBothBuildsTest, StepsAccumulateEachComponentOnItsOwn) {
  for (const AccumulateCase &c : AccumulateCases()) {
    Orbit orbit = BegunOrbit(GetParam(), 1);
    RunSteps(orbit, c.steps);
    const OrbitState &s = orbit.state();
    // Bits are compared because NaN is unequal to itself and the sums have to match to the last
    // place.
    EXPECT_EQ(Bits(s.mean_a), Bits(c.mean_a)) << c.label;
    EXPECT_EQ(Bits(s.spread_a), Bits(c.spread_a)) << c.label;
    EXPECT_EQ(Bits(s.min_a), Bits(c.min_a)) << c.label;
    EXPECT_EQ(Bits(s.max_a), Bits(c.max_a)) << c.label;
    EXPECT_EQ(Bits(s.mean_b), Bits(c.mean_b)) << c.label;
    EXPECT_EQ(Bits(s.spread_b), Bits(c.spread_b)) << c.label;
    EXPECT_EQ(Bits(s.min_b), Bits(c.min_b)) << c.label;
    EXPECT_EQ(Bits(s.max_b), Bits(c.max_b)) << c.label;
  }
}

// Row 0 starts from a record that row 2 has finished, so the means, deviations and extremes hold
// real results that must survive.
TEST_P(DimBothBuildsTest, RowZeroClearsSevenFieldsAndLeavesEarlierResults) {
  Orbit orbit = BegunOrbit(GetParam(), 2);
  RunSteps(orbit, {{0, 1.0, 2.0}, {1, 3.0, 1.0}, {2, 2.0, 5.0}});
  orbit.Finish(3);
  Orbit none(GetParam(), SharedPlugin(GetParam()).method(0));
  // The copy also brings row 2's hook word and the history pointers of orbit. The bind must
  // therefore come after it to install row 0's finish, and orbit has to outlive none.
  std::memcpy(&none.state(), &orbit.state(), sizeof(OrbitState));
  none.Bind();
  const auto before = none.Bytes();
  none.Run({{0.5, 0.5}, {2.0, -1.0}});
  std::vector<FieldSpan> allowed = NoneFinishFields();
  for (FieldSpan f : {ORBITSHADE_FIELD(x), ORBITSHADE_FIELD(y), ORBITSHADE_FIELD(iteration),
                      ORBITSHADE_FIELD(finish_b)})
    allowed.push_back(f);
  EXPECT_EQ(UnexpectedChanges(before, none.Bytes(), allowed), "");
  EXPECT_EQ(Bits(none.state().total), Bits(0.0));
}

INSTANTIATE_TEST_SUITE_P(DimensionLibraries, DimBothBuildsTest,
                         ::testing::Values(kDimshade, kDimshadeEarly),
                         [](const auto &info) { return Label(info.param); });

// ---------------------------------------------------------------------------
// dimshade's estimate and the six mappings

// Steps at iterations 0 to 3 with x = 1, 2, 3, 4 and y = 1, then the finish
// with iteration 4.
const std::vector<Step> kRampAndConstant = {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}};

struct RowOutputs {
  int row;
  double out_x, out_y, total;
};

class DimshadeRowTest : public ::testing::TestWithParam<RowOutputs> {};

// For x the sum 10 and squares 30 give mean 2.5 and variance 30 / 4 - 6.25 = 1.25, which is
// divided by the count once more before the root: sqrt(1.25 / 4) = sqrt(0.3125). For the constant
// y the variance 0 is raised to 1e-10, and the empty range is replaced by the extremes 1e-20 and 3
// * 1e-20.
TEST_P(DimshadeRowTest, WorkedExampleOutputs) {
  const RowOutputs &c = GetParam();
  Orbit orbit = BegunOrbit(kDimshade, c.row);
  RunSteps(orbit, kRampAndConstant);
  orbit.Finish(4);
  const OrbitState &s = orbit.state();
  // The tolerance is relative for expected values above 1 in magnitude and absolute below that.
  const auto near = [](double expected) { return 1e-11 * std::max(1.0, std::fabs(expected)); };
  EXPECT_NEAR(s.out_x, c.out_x, near(c.out_x));
  EXPECT_NEAR(s.out_y, c.out_y, near(c.out_y));
  EXPECT_NEAR(s.total, c.total, near(c.total));
  // The total can be compared exactly because it is recomputed from the two stored outputs, so no
  // rounded constant enters.
  EXPECT_EQ(s.total, c.row == 1 ? (s.out_y + s.out_x) * 0.5 : (s.out_y + s.out_x) / 2.0);
  // What the estimate leaves, whatever the row.
  EXPECT_EQ(s.mean_a, 2.5);
  EXPECT_EQ(s.spread_a, std::sqrt(0.3125));
  EXPECT_EQ(s.mean_b, 1.0);
  EXPECT_EQ(s.spread_b, std::sqrt(1e-10 / 4));
  EXPECT_EQ(s.max_a, 4.0);
  EXPECT_EQ(s.min_a, 1.0);
  EXPECT_EQ(s.max_b, kTinyRangeMax);
  EXPECT_EQ(s.min_b, 1e-20);
  EXPECT_NEAR(s.dim_a, 0.8250830347, 1e-10);
  EXPECT_NEAR(s.dim_b, 0.0401373328, 1e-10);
}

// The rows build on each other. Row 2 is 2 minus row 1, for example 2 - 0.825083 = 1.174917, and
// row 3 is the square of row 2, 1.380430. Row 4 is the sine of ten times row 2, sin(11.74917) =
// -0.729233, and row 5 is 50 * atan of one row 2 value over the other, 50 * atan(1.174917 /
// 1.959863) = 27.0022. Row 6 repeats row 1. The titles do not describe these formulas, so take the
// numbers as the reference.
INSTANTIATE_TEST_SUITE_P(
    AllSixRows, DimshadeRowTest,
    ::testing::Values(RowOutputs{1, 0.825083034725, 0.0401373327552, 0.43261018374},
                      RowOutputs{2, 1.17491696527, 1.95986266724, 1.56738981626},
                      RowOutputs{3, 1.38042987529, 3.84106167446, 2.61074577487},
                      RowOutputs{4, -0.729233404752, 0.680958544606, -0.0241374300727},
                      RowOutputs{5, 27.0022000548, 51.537616285, 39.2699081699},
                      RowOutputs{6, 0.825083034725, 0.0401373327552, 0.43261018374}),
    [](const auto &info) { return "row" + std::to_string(info.param.row); });

// The stop may write only the three outputs, so sums, extremes and dimensions keep their contents.
// Presetting dim_a to 0.75 would expose a row that shows a dimension left over from before.
TEST(DimshadeEstimate, FewerThanTwoIterationsStopWithZeros) {
  for (int32_t iteration : {1, 0, -3}) {
    for (int row = 1; row <= 6; ++row) {
      Orbit orbit = BegunOrbit(kDimshade, row);
      RunSteps(orbit, {{0, 1.5, 2.5}});
      orbit.state().dim_a = 0.75;
      const auto before = orbit.Bytes();
      orbit.Finish(iteration);
      EXPECT_EQ(UnexpectedChanges(before, orbit.Bytes(),
                                  {ORBITSHADE_FIELD(out_x), ORBITSHADE_FIELD(out_y),
                                   ORBITSHADE_FIELD(total), ORBITSHADE_FIELD(iteration)}),
                "")
          << "row " << row;
      const OrbitState &s = orbit.state();
      if (row == 5) {
        EXPECT_TRUE(std::isnan(s.out_x) && std::isnan(s.out_y) && std::isnan(s.total))
            << "0/0 in row 5";
      } else {
        EXPECT_EQ(s.out_x, 0.0) << "row " << row;
        EXPECT_EQ(s.out_y, 0.0) << "row " << row;
        EXPECT_EQ(s.total, 0.0) << "row " << row;
      }
    }
  }
}

// Two is the smallest count that gets past the stop. Row 6 is used because it outputs the
// dimension unchanged.
TEST(DimshadeEstimate, TwoIterationsRunTheFullEstimate) {
  Orbit orbit = BegunOrbit(kDimshade, 6);
  RunSteps(orbit, {{0, 1.0, 2.0}, {1, 3.0, 2.0}});
  orbit.Finish(2);
  EXPECT_EQ(orbit.state().mean_a, 2.0);
  EXPECT_GT(orbit.state().dim_a, 0.0);
  EXPECT_EQ(orbit.state().dim_a, orbit.state().out_x);
}

// Sums set directly, with a zero sum so that the variance is sum_sq / n
// exactly, and n = 2.
struct BoundCase {
  const char *label;
  double squares; // spread_a before the finish; mean_a is 0
  double max_a, min_a;
  double spread_after, max_after, min_after;
};

class DimshadeBoundTest : public ::testing::TestWithParam<BoundCase> {};

// With count 2 and squares 1.0 the variance is 0.5 and the deviation sqrt(0.5 / 2) = 0.5, which is
// what the range cases expect in spread_a.
TEST_P(DimshadeBoundTest, VarianceAndRangeBoundsAreStrict) {
  const BoundCase &c = GetParam();
  Orbit orbit = BegunOrbit(kDimshade, 6);
  OrbitState &s = orbit.state();
  s.mean_a = 0.0;
  s.spread_a = c.squares;
  s.max_a = c.max_a;
  s.min_a = c.min_a;
  orbit.Finish(2);
  EXPECT_EQ(Bits(s.spread_a), Bits(c.spread_after));
  EXPECT_EQ(s.max_a, c.max_after);
  EXPECT_EQ(s.min_a, c.min_after);
  // Compared as bits so that the NaN case can pass too.
  EXPECT_EQ(Bits(s.dim_a), Bits(s.out_x));
}

// A value on a bound stays: 2e20 / 2 = 1e20 is kept, while 4e20 / 2 = 2e20 becomes 5e19. The floor
// applies from zero upwards only: 1e-10 / 2 = 5e-11 is raised to 1e-10, but -1 / 2 = -0.5 goes on
// to the root and yields a NaN with its sign bit set, hence -kNaN. A range that is too wide, 2e20,
// is replaced by the extremes 5e19 and 1e20.
INSTANTIATE_TEST_SUITE_P(
    Edges, DimshadeBoundTest,
    ::testing::Values(
        BoundCase{"variance_1e20_stays", 2e20, 3.0, 1.0, std::sqrt(1e20 / 2), 3.0, 1.0},
        BoundCase{"variance_above_1e20_becomes_5e19", 4e20, 3.0, 1.0, std::sqrt(5e19 / 2), 3.0,
                  1.0},
        BoundCase{"variance_below_floor_is_raised", 1e-10, 3.0, 1.0, std::sqrt(1e-10 / 2),
                  3.0, 1.0},
        BoundCase{"negative_variance_yields_nan", -1.0, 3.0, 1.0, -kNaN, 3.0, 1.0},
        BoundCase{"range_tiny_stays", 1.0, 1e-20, 0.0, 0.5, 1e-20, 0.0},
        BoundCase{"range_below_tiny_is_replaced", 1.0, 0.5, 0.5, 0.5, kTinyRangeMax,
                  1e-20},
        BoundCase{"range_1e20_stays", 1.0, 1e20, 0.0, 0.5, 1e20, 0.0},
        BoundCase{"range_above_1e20_becomes_5e19", 1.0, 2e20, 0.0, 0.5, 1e20, 5e19}),
    [](const auto &info) { return std::string(info.param.label); });

// The y sums give variance 6 / 2 - 1 = 2, so the failure in x must not spread to out_y.
TEST(DimshadeEstimate, NegativeVarianceMakesItsComponentNaN) {
  Orbit orbit = BegunOrbit(kDimshade, 2);
  orbit.state().mean_a = 2.0; // mean 1, sum of squares 0: variance -1
  orbit.state().spread_a = 0.0;
  orbit.state().mean_b = 2.0;
  orbit.state().spread_b = 6.0;
  orbit.Finish(2);
  EXPECT_TRUE(std::isnan(orbit.state().out_x));
  EXPECT_TRUE(std::isnan(orbit.state().dim_a));
  EXPECT_FALSE(std::isnan(orbit.state().out_y));
}

TEST(DimshadeEstimate, ASecondFinishWorksOnTheAlreadyReducedRecord) {
  Orbit orbit = BegunOrbit(kDimshade, 2);
  RunSteps(orbit, kRampAndConstant);
  orbit.Finish(4);
  const double first = orbit.state().out_x;
  orbit.Finish(4);
  EXPECT_NE(orbit.state().out_x, first);
  EXPECT_EQ(orbit.state().mean_a, 2.5 / 4);
}

// The two outputs are 50 times the arctangents of a ratio and of its reciprocal. For a positive
// ratio these add up to pi / 2, so half their sum is 12.5 * pi whatever the orbit.
TEST(DimshadeMappings, RowFiveTotalIsTwelveAndAHalfPi) {
  const std::vector<std::vector<Step>> orbits = {
      kRampAndConstant,
      {{0, 0.3, -0.7}, {1, -0.2, 0.1}, {2, 0.9, 0.4}, {3, 0.1, -0.3}, {4, 0.5, 0.2}},
      {{0, 2.0, 1.0}, {1, 2.5, -1.0}, {2, 0.1, 3.0}}};
  for (const auto &steps : orbits) {
    Orbit orbit = BegunOrbit(kDimshade, 5);
    RunSteps(orbit, steps);
    // The finish takes the number of points, one more than the last step's iteration.
    orbit.Finish(static_cast<int32_t>(steps.size()));
    EXPECT_NEAR(orbit.state().total, 12.5 * std::numbers::pi, 1e-13);
  }
}

// ---------------------------------------------------------------------------
// dimshade-early's estimate

// x = 1, 2, 3, 4 and y = 1, 2, 4, 8; the last point stays in the record.
const std::vector<Step> kRampAndDoubling = {{0, 1, 1}, {1, 2, 2}, {2, 3, 4}, {3, 4, 8}};

// For y the sum 15 and squares 85 give mean 3.75 and variance 21.25 - 14.0625 = 7.1875. Here the
// root is taken without the further division by the count that dimshade makes. Halving est_scale
// halves the dimensions, from 1.4044959076 to 0.7022479538 in x.
TEST(DimshadeEarlyEstimate, WorkedExampleScalesByEstScale) {
  struct Case {
    double est_scale;
    double dfdx, dfdy;
  };
  for (Case c : {Case{2.0, 1.4044959076, 1.4444501696}, Case{1.0, 0.7022479538, 0.7222250848}}) {
    Orbit row1 = BegunOrbit(kDimshadeEarly, 1);
    row1.state().est_scale = c.est_scale;
    RunSteps(row1, kRampAndDoubling);
    row1.Finish(4);
    const OrbitState &s = row1.state();
    EXPECT_NEAR(s.out_x, c.dfdx, 1e-10);
    EXPECT_NEAR(s.out_y, c.dfdy, 1e-10);
    EXPECT_EQ(s.dim_a, s.out_x);
    EXPECT_EQ(s.dim_b, s.out_y);
    EXPECT_EQ(s.mean_a, 2.5);
    EXPECT_EQ(s.mean_b, 3.75);
    EXPECT_EQ(s.spread_a, std::sqrt(1.25)) << "the plain standard deviation";
    EXPECT_EQ(s.spread_b, std::sqrt(7.1875));
    EXPECT_EQ(s.max_b, 8.0) << "extremes are never changed";

    // The same expected numbers serve both scales, so est_scale must be applied to dim_a and dim_b
    // and not to the values that row 2 shows.
    Orbit row2 = BegunOrbit(kDimshadeEarly, 2);
    row2.state().est_scale = c.est_scale;
    RunSteps(row2, kRampAndDoubling);
    row2.Finish(4);
    EXPECT_NEAR(row2.state().out_x, 1.7119992266, 1e-10) << "complements ignore est_scale";
    EXPECT_NEAR(row2.state().out_y, 1.6923049483, 1e-10);
  }
}

// Where the estimate stops decides what it has already written; the four
// dimension values keep DimBegin's 1e-20 and dim_a, dim_b its 0.0.
struct EarlyStopCase {
  const char *label;
  std::vector<Step> steps;
  int32_t iteration;
  double mean_a, spread_a, mean_b, spread_b;
};

class DimshadeEarlyStopTest : public ::testing::TestWithParam<EarlyStopCase> {};

TEST_P(DimshadeEarlyStopTest, StopsWriteNothingMore) {
  const EarlyStopCase &c = GetParam();
  Orbit orbit = BegunOrbit(kDimshadeEarly, 2);
  orbit.state().est_scale = 2.0;
  RunSteps(orbit, c.steps);
  // Read after the steps, because the finish has to leave the extremes as the steps made them.
  const double max_a = orbit.state().max_a, min_b = orbit.state().min_b;
  orbit.Finish(c.iteration);
  const OrbitState &s = orbit.state();
  EXPECT_EQ(s.mean_a, c.mean_a);
  EXPECT_EQ(s.spread_a, c.spread_a);
  EXPECT_EQ(s.mean_b, c.mean_b);
  EXPECT_EQ(s.spread_b, c.spread_b);
  EXPECT_EQ(s.max_a, max_a);
  EXPECT_EQ(s.min_b, min_b);
  EXPECT_EQ(Bits(s.dim_a), Bits(0.0));
  EXPECT_EQ(Bits(s.dim_b), Bits(0.0));
  EXPECT_EQ(s.out_x, 1e-20) << "row 2 shows dFDx_0";
  EXPECT_EQ(s.out_y, 1e-20);
}

// The spread fields show how far the reduction got. With two iterations nothing is reduced, and 1
// + 2 = 3 and 1 + 4 = 5 remain. A last point with a zero or NaN component stops it after the
// means: 6 / 4 = 1.5 is stored while the squares are still 14. A zero variance stops it one stage
// later, with the variances 1.25 and 0.0 stored but no root taken.
INSTANTIATE_TEST_SUITE_P(
    Stops, DimshadeEarlyStopTest,
    ::testing::Values(
        EarlyStopCase{"two_iterations", {{0, 1, 1}, {1, 2, 2}}, 2, 3.0, 5.0, 3.0, 5.0},
        EarlyStopCase{"last_point_at_zero",
                      {{0, 1, 1}, {1, 2, 2}, {2, 3, 4}, {3, 0, 8}},
                      4, 1.5, 14.0, 3.75, 85.0},
        EarlyStopCase{"constant_y_has_no_variance",
                      {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}},
                      4, 2.5, 1.25, 1.0, 0.0},
        EarlyStopCase{"nan_last_point", {{0, 1, 1}, {1, 2, 2}, {2, 3, 4}, {3, 4, kNaN}}, 4, 2.5,
                      30.0, 1.75, 21.0}),
    [](const auto &info) { return std::string(info.param.label); });

// The second finish reads the mean 2.5 and deviation sqrt(1.25) as if they were a sum and squares.
// That makes the x variance about 0.280 - 0.391, which is negative, so the first result cannot
// come out again.
TEST(DimshadeEarlyEstimate, ASecondFinishRefusesOrChangesTheResult) {
  Orbit orbit = BegunOrbit(kDimshadeEarly, 6);
  orbit.state().est_scale = 2.0;
  RunSteps(orbit, kRampAndDoubling);
  orbit.Finish(4);
  const double first = orbit.state().out_x;
  orbit.Finish(4);
  EXPECT_NE(orbit.state().out_x, first);
}

// A NaN scale reaches row 1's output and dim_b, yet row 2 still gives the worked example's number,
// so the complements must be computed without passing through the scaled values.
TEST(DimshadeEarlyEstimate, NonFiniteScaleLeavesTheComplements) {
  Orbit scaled = BegunOrbit(kDimshadeEarly, 1);
  scaled.state().est_scale = kNaN;
  RunSteps(scaled, kRampAndDoubling);
  scaled.Finish(4);
  EXPECT_TRUE(std::isnan(scaled.state().out_x) && std::isnan(scaled.state().dim_b));
  Orbit complements = BegunOrbit(kDimshadeEarly, 2);
  complements.state().est_scale = kNaN;
  RunSteps(complements, kRampAndDoubling);
  complements.Finish(4);
  EXPECT_NEAR(complements.state().out_x, 1.7119992266, 1e-10);
}

} // namespace
} // namespace orbitshade::testing
