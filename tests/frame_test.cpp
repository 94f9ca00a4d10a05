// SPDX-License-Identifier: MIT
// The frame every library shares, through the libraries' real exports: the
// table, the binds, row 0, and the bytes no library may touch.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "plugins.h"

namespace orbitshade::testing {
namespace {

// Checks, for each library in kAllPlugins, the published method table, the hook word a bind
// writes, what row 0's finish clears, and which bytes a whole run may change. The write checks
// share one pattern: take the record's bytes, make the calls, then ask UnexpectedChanges for
// differences outside an allowed list of fields, where an empty string means none. The own_slot of
// a library tells trapshade, which uses finish_a, from the two dimension builds, and so selects
// both the expected titles and the allowed hook field.
const std::vector<std::string> kTrapTitles = {
    "none ",
    "1/(x*x+y*y) < epsilon Hi/Lo, total = fabs(1 - (dStrands_HI-ztmp)/epsilon);",
    "x*x+y*y < epsilon Hi/Lo, total = fabs(1 - (dStrands_HI-ztmp)/epsilon)*100;",
    "x*x+y*y < epsilon, total = fabs(atan(fabs(xtemp/ytemp))*atan(fabs(ytemp/xtemp)))*2;",
    "x*x+y*y < epsilon, total += .1*fabs(atan(fabs(xtemp/ytemp))*atan(fabs(ytemp/xtemp)));",
    "x+y < epsilon Hi/Lo, total = fabs(1 - (dStrands_HI-ztmp)/epsilon);",
    "x*x+y*y < epsilon Hi/Lo, total = log(epsilon/(fabs(limit-ztmp)));",
    "x*y < epsilon Hi/Lo, total = log(epsilon/(fabs(limit-ztmp)));",
    "x/y < epsilon Hi/Lo, total += .2*log(epsilon/(fabs(limit-xtmp)));",
};

// Titles are compared as whole strings, so the trailing spaces and the one stray semicolon count.
// Both dimension builds have to publish this same table.
const std::vector<std::string> kDimTitles = {
    "none ",
    "iterations dimension, dFDx_0, dFDy_0 ",
    "iterations dimension, 1/dFDx_0, 1/dFDy_0 ",
    "iterations dimension, dFDx_0*dFDx_0, dFDy_0*dFDy_0 ",
    "iterations dimension, sin(zx*zx*10)*dFDx_0, sin(zy*zy*10)*dFDy_0 ",
    "iterations dimension, atan(fabs(zy/zx))+(dFDx_0*10), atan(fabs(zx/zy))+(dFDy_0*10); ",
    "iterations dimension, dFDx, dFDy ",
};

// The hook slot serves as the library's identity here: a new library that fills finish_b would be
// checked against the dimension titles.
const std::vector<std::string> &TitlesOf(const PluginKind &kind) {
  return kind.own_slot == &OrbitState::finish_a ? kTrapTitles : kDimTitles;
}

// A busy orbit that reaches every branch of most methods.
const std::vector<Point> kMixedOrbit = {
    {0.25, -0.5}, {1.0, 0.5}, {-0.75, 0.5}, {2.0, 1.0}, {0.0, 0.0}, {80.0, -3.0},
    {1e-30, 1e30}, {0.5, 0.5}, {-1.25, 2.5}, {0.125, 0.0625},
};

class FrameTest : public ::testing::TestWithParam<PluginKind> {
protected:
  const PluginKind &kind() const { return GetParam(); }
  const PluginLibrary &plugin() const { return SharedPlugin(GetParam()); }
};

TEST_P(FrameTest, PublishesTotalTitlesAndNotes) {
  // These are assertions rather than expectations because the loop indexes titles by row, and a
  // total larger than the list would read past its end.
  ASSERT_EQ(*plugin().total_symbol(), kind().total);
  const auto &titles = TitlesOf(kind());
  ASSERT_EQ(plugin().total(), static_cast<int32_t>(titles.size()));
  for (int row = 0; row < plugin().total(); ++row) {
    const MethodEntry &m = plugin().method(row);
    EXPECT_EQ(std::string(m.title), titles[row]) << "row " << row;
    // Row 0 carries a single space as its note, not an empty string, while the other rows share
    // the library's one note.
    EXPECT_EQ(std::string(m.note), row == 0 ? " " : kind().row_note) << "row " << row;
  }
}

// The snapshot precedes the bind and only one slot is allowed, so a write to the other library's
// hook word or to any result field fails the test.
TEST_P(FrameTest, EveryBindWritesExactlyItsOwnHookWord) {
  const std::vector<FieldSpan> own = {kind().own_slot == &OrbitState::finish_a
                                          ? ORBITSHADE_FIELD(finish_a)
                                          : ORBITSHADE_FIELD(finish_b)};
  for (int row = 0; row < plugin().total(); ++row) {
    Orbit orbit(kind(), plugin().method(row));
    const auto before = orbit.Bytes();
    orbit.Bind();
    EXPECT_EQ(UnexpectedChanges(before, orbit.Bytes(), own), "") << "row " << row;
    // A bind that wrote nothing would pass the byte comparison, so the slot is also checked for
    // null.
    EXPECT_NE(orbit.state().*kind().own_slot, nullptr) << "row " << row;
  }
}

// Binds row 5 over row 3 on one record and compares the slot with that of a record bound to row 5
// alone. The last bind must win without a trace of the earlier one.
TEST_P(FrameTest, RebindingLeavesTheLastRowsFinish) {
  Orbit reference(kind(), plugin().method(5));
  reference.Bind();
  Orbit orbit(kind(), plugin().method(3));
  orbit.Bind();
  plugin().method(5).bind(&orbit.state());
  EXPECT_EQ(orbit.state().*kind().own_slot, reference.state().*kind().own_slot);
  // Row 0 installs a finish of its own, different from the methods'.
  Orbit none(kind(), plugin().method(0));
  none.Bind();
  EXPECT_NE(none.state().*kind().own_slot, reference.state().*kind().own_slot);
}

// Non-zero values go into the seven fields before the begin, so zeros at the end cannot simply be
// what the record started with.
TEST_P(FrameTest, RowZeroClearsItsSevenFieldsAndNothingElseOfTheFinish) {
  Orbit orbit(kind(), plugin().method(0));
  orbit.Bind();
  orbit.state().out_x = orbit.state().out_y = orbit.state().total = 3.5;
  orbit.state().dim_a = orbit.state().dim_b = 3.5;
  orbit.state().int_a = orbit.state().int_b = 17;
  orbit.Begin();
  for (int32_t i = 0; i < 5; ++i)
    orbit.Step(0.3 * i, -0.2 * i, i);
  // Taken after the steps, so that only writes made by the finish are judged.
  const auto before_finish = orbit.Bytes();
  orbit.Finish(5);
  std::vector<FieldSpan> allowed = NoneFinishFields();
  allowed.push_back(ORBITSHADE_FIELD(iteration));
  EXPECT_EQ(UnexpectedChanges(before_finish, orbit.Bytes(), allowed), "");
  const OrbitState &s = orbit.state();
  for (double v : {s.out_x, s.out_y, s.total, s.dim_a, s.dim_b})
    EXPECT_EQ(Bits(v), Bits(0.0));
  EXPECT_EQ(s.int_a, 0);
  EXPECT_EQ(s.int_b, 0);
  // The first entry of each of the four history arrays must still hold -7.0 after five steps, the
  // first of them at iteration 0.
  for (const auto &h : {orbit.history(0), orbit.history(1), orbit.history(2), orbit.history(3)})
    EXPECT_EQ(h[0], -7.0) << "row 0 records nothing";
}

// Binds, runs two orbits and finishes once more on a single record, so the later calls also work
// on values that earlier ones left behind.
TEST_P(FrameTest, NoRowTouchesBytesOutsideItsLibrarysFields) {
  for (int row = 0; row < plugin().total(); ++row) {
    Orbit orbit(kind(), plugin().method(row));
    orbit.state().seed_x = 0.6;
    orbit.state().seed_y = 0.8;
    orbit.state().epsilon = 0.75;
    orbit.state().est_scale = 1.5;
    // Taken before the bind, so the hook word is among the changes that the allowed list has to
    // cover.
    const auto before = orbit.Bytes();
    orbit.Bind();
    orbit.Run(kMixedOrbit);
    orbit.Run(kMixedOrbit); // a second orbit on the same record
    orbit.Finish(3);        // and a stray finish
    auto after = orbit.Bytes();
    // The host's own inputs change between steps; they are not the library's.
    std::vector<FieldSpan> allowed = WritableFields(kind());
    allowed.push_back(ORBITSHADE_FIELD(x));
    allowed.push_back(ORBITSHADE_FIELD(y));
    allowed.push_back(ORBITSHADE_FIELD(iteration));
    EXPECT_EQ(UnexpectedChanges(before, after, allowed), "") << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(AllLibraries, FrameTest, ::testing::ValuesIn(kAllPlugins),
                         [](const auto &info) {
                           // GoogleTest rejects a dash in a parameter name, so it becomes an
                           // underscore.
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

} // namespace
} // namespace orbitshade::testing
