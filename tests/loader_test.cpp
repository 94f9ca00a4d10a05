// SPDX-License-Identifier: MIT
// The loader names the file and the fault for every kind of bad plug-in,
// and gives private instances module values of their own.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plugins.h"

namespace orbitshade::testing {
namespace {

namespace fs = std::filesystem;

// Each case pairs a file with the fault and the message fragment that opening it must produce, and
// one parameterised test runs them all. The suite's set-up writes the scratch files into the
// plug-in directory before the first case; the other bad files are prebuilt libraries found
// through Library. Two plain tests then take libraries that do open, checking method index bounds
// and which instances share a loaded module.
struct BadPlugin {
  const char *label;
  std::string file; // under the plug-in directory, or a scratch file
  PluginFault fault;
  const char *message_part;
};

// Keeps only the file name, since the test puts PluginDirectory() in front of every case's file.
std::string Library(const std::string &name) { return PluginPath(name).filename().string(); }

class LoaderFaultTest : public ::testing::TestWithParam<BadPlugin> {
protected:
  // Runs once, before the suite's first case. A repeated run is harmless: the streams truncate
  // their files and create_directories accepts an existing directory.
  static void SetUpTestSuite() {
    const fs::path dir = PluginDirectory();
    std::ofstream(dir / "loader-empty.so").close();
    std::ofstream(dir / "loader-text.so") << "this is not a library\n";
    fs::create_directories(dir / "loader-directory.so");
  }
};

TEST_P(LoaderFaultTest, NamesTheFileAndTheFault) {
  const fs::path path = PluginDirectory() / GetParam().file;
  try {
    PluginLibrary::Open(path);
    // Reached only if Open returns; an exception of another type leaves the test and fails it too.
    FAIL() << "opened " << path;
  } catch (const PluginError &e) {
    EXPECT_EQ(e.fault(), GetParam().fault);
    const std::string message = e.what();
    // The whole path must appear, not just the file name.
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
  }
}

// The labels become the test names' suffixes, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, LoaderFaultTest,
    ::testing::Values(
        BadPlugin{"missing", "loader-missing.so", PluginFault::kMissingFile, "no such file"},
        BadPlugin{"directory", "loader-directory.so", PluginFault::kNotAFile, "not a regular"},
        BadPlugin{"empty", "loader-empty.so", PluginFault::kNotALibrary, "empty"},
        BadPlugin{"text", "loader-text.so", PluginFault::kNotALibrary, "loadable"},
        BadPlugin{"no_info", Library("fault-no-info"), PluginFault::kMissingSymbol, "Info"},
        BadPlugin{"no_total", Library("fault-no-total"), PluginFault::kMissingSymbol, "Total"},
        BadPlugin{"zero_total", Library("fault-zero-total"), PluginFault::kBadTotal, "is 0"},
        BadPlugin{"absurd_total", Library("fault-absurd-total"), PluginFault::kBadTotal,
                  "1000000"},
        // ELF gives the symbol's size, PE does not: either way the count is named.
        BadPlugin{"total_one_high", Library("fault-total-one-high"), PluginFault::kBadTotal,
                  "Total 3, "},
        BadPlugin{"null_word", Library("fault-null-word"), PluginFault::kBrokenTable,
                  "row 1 step is null"},
        BadPlugin{"stray_title", Library("fault-stray-title"), PluginFault::kBrokenTable,
                  "row 1 title points outside"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Loader, OpensAWellFormedFixtureAndBoundsMethodIndexes) {
  const PluginLibrary plugin = PluginLibrary::Open(PluginPath("fault-none"));
  EXPECT_EQ(plugin.total(), 2);
  EXPECT_EQ(std::string(plugin.method(1).title), "one");
  // With two methods the valid indexes are 0 and 1, so 2 is the first past the end.
  EXPECT_THROW(plugin.method(2), std::out_of_range);
  EXPECT_THROW(plugin.method(-1), std::out_of_range);
}

TEST(Loader, PrivateInstancesHaveTheirOwnModuleValues) {
  const PluginLibrary &shared = SharedPlugin(kTrapshade);
  const PluginLibrary again = PluginLibrary::Open(PluginPath("trapshade"));
  // Compares addresses, not totals: equal pointers mean one loaded module.
  EXPECT_EQ(again.total_symbol(), shared.total_symbol()) << "the loader shares a path";
  const PluginLibrary first = FreshPlugin(kTrapshade);
  // Both instances live to the end of the test, so differing addresses mean separate copies.
  const PluginLibrary second = FreshPlugin(kTrapshade);
  EXPECT_NE(first.total_symbol(), shared.total_symbol());
  EXPECT_NE(first.total_symbol(), second.total_symbol());
  EXPECT_EQ(*second.total_symbol(), 9);
  // The rows' pointers must differ as well, or one copy's table would lead into the other's data.
  EXPECT_NE(first.method(1).step, second.method(1).step);
}

} // namespace
} // namespace orbitshade::testing
