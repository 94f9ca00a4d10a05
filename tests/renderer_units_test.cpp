// SPDX-License-Identifier: MIT
// The renderer's colour pieces: ranges over real data, palettes from files,
// the gallery's escaping, presets found by method table, and the exit codes
// the README documents.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "output/colour_map.h"
#include "command.h"
#include "exit_codes.h"
#include "gallery.h"
#include "parameter_options.h"
#include "description/palette.h"
#include "description/parameter_file.h"
#include "session/plugin_catalog.h"
#include "plugins.h"
#include "output/png_io.h"
#include "output/savers.h"
#include "description/presets.h"
#include "render_error.h"

namespace orbitshade {
namespace {

// Runs the colour pieces inside the test process: ranges and colour maps on doubles made up here,
// palettes and a picture written to scratch folders, the parameter table against its help text,
// presets against the built plug-ins, and the exit codes against the README. Each test builds its
// own input and shares nothing with the others but these two constants. Refusals are checked as a
// RenderError, in places with its kind or message as well.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RobustRange, UsesPercentilesOfTheFiniteValuesOnly) {
  std::vector<double> values;
  for (int i = 0; i <= 100; ++i)
    values.push_back(i);
  // The two huge values are finite, so they stay in the ranking while NaN and the infinities drop
  // out. That leaves 103 values, and the 1st percentile sits near index 1.02, just past the 0.
  values.insert(values.end(), {kNaN, kInf, -kInf, 1e300, -1e300});
  // The two huge outliers move the percentiles by less than a step.
  const ValueRange r = RobustRange(values, 1, 99);
  EXPECT_NEAR(r.low, 1.0, 1.1);
  EXPECT_NEAR(r.high, 99.0, 1.1);
  EXPECT_GT(r.low, -1.0);
  EXPECT_LT(r.high, 101.0);

  // With no finite value left there is nothing to rank, and the range falls back to 0 to 1.
  const ValueRange none = RobustRange({kNaN, kInf}, 1, 99);
  EXPECT_EQ(none.low, 0.0);
  EXPECT_EQ(none.high, 1.0);

  // A constant picture, down to rounding noise, gets a range around it.
  const double pi = 39.269908169872416;
  // The neighbouring double is about 7e-15 higher, so low and high differ by rounding alone. The
  // range must still hold the value strictly inside.
  const ValueRange flat = RobustRange({pi, std::nextafter(pi, 50.0), pi}, 1, 99);
  EXPECT_LT(flat.low, pi);
  EXPECT_GT(flat.high, pi);
  EXPECT_LT(flat.high - flat.low, 1e-6);
}

TEST(ColourMap, GivesNonFiniteValuesTheirOwnColoursAndClampsTheRest) {
  const Rgb nan{0, 1, 0}, inf{0, 0, 1};
  // Over 10 to 20, the value 15 lands at (15 - 10) / 10 = 0.5, while 5 and 25 clamp to black and
  // white. Minus infinity takes the infinity colour and does not clamp to the low end.
  const ColourMap map(Palette::Builtin("grey"), {10.0, 20.0}, 1, nan, inf);
  EXPECT_EQ(map.Map(kNaN).g, 1.0);
  EXPECT_EQ(map.Map(kInf).b, 1.0);
  EXPECT_EQ(map.Map(-kInf).b, 1.0);
  EXPECT_EQ(map.Map(5.0).r, 0.0);
  EXPECT_EQ(map.Map(25.0).r, 1.0);
  EXPECT_NEAR(map.Map(15.0).r, 0.5, 1e-12);

  const ColourMap cycled(Palette::Builtin("grey"), {0.0, 1.0}, 4, nan, inf);
  // Four cycles turn 0.3 into 1.2, whose fraction is 0.2. The top would become 4.0 with fraction 0
  // and jump back to the first colour, so it is held at 1.
  EXPECT_NEAR(cycled.Position(0.3), 0.2, 1e-12);
  EXPECT_EQ(cycled.Position(1.0), 1.0) << "the top keeps the palette's end";
}

TEST(ColourMap, EqualisesByRankAmongTheQuantiles) {
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i)
    values.push_back(std::exp(i / 100.0)); // heavily skewed
  values.push_back(kNaN);
  const std::vector<double> q = Quantiles(values, 11);
  ASSERT_EQ(q.size(), 11u);
  // The quantiles decide the position, not the range 0 to 1 beside them: values[500] is e^5, about
  // 148, which a linear map over that range would clamp to 1.
  const ColourMap map(Palette::Builtin("grey"), {0, 1}, 1, {}, {}, q);
  EXPECT_EQ(map.Position(0.0), 0.0);
  EXPECT_EQ(map.Position(1e10), 1.0);
  EXPECT_NEAR(map.Position(values[500]), 0.5, 0.01) << "the median sits mid-palette";
  // The values were pushed in rising order, so the position may never fall. Starting at -1 lets
  // the first one sit at 0.
  double previous = -1;
  for (double v : values)
    if (std::isfinite(v)) {
      EXPECT_GE(map.Position(v), previous);
      previous = map.Position(v);
    }
}

TEST(Palette, ReadsMapFilesAndRejectsWhatIsNotOne) {
  const auto dir = testing::ScratchDirectory("palettes");
  // 256 colour lines, with comments and blank lines between them.
  auto lines = [](int n) {
    std::string text = "# a comment\n0 0 0  black\n\n";
    for (int i = 1; i < n; ++i)
      text += "255 128 0 orange\n; another comment\n";
    return text;
  };
  std::ofstream(dir / "good.map") << lines(256);
  const Palette good = Palette::FromMapFile(dir / "good.map");
  EXPECT_EQ(good.size(), 256u);
  EXPECT_NEAR(good.At(1.0).g, 128 / 255.0, 1e-12);
  EXPECT_EQ(Palette::FromInline(good.Inline()).Inline(), good.Inline());
  EXPECT_EQ(good.Inline().rfind("inline:000000,ff8000,", 0), 0u);

  struct Bad {
    const char *name;
    const char *text;
  };
  // Bad holds bare pointers, so these texts live in named strings that outlast the loop. Their
  // line counts lie one either side of 256.
  const std::string short_map = lines(255), long_map = lines(257);
  for (Bad bad : {Bad{"letters.map", "0 0 0\nred green blue\n"}, Bad{"range.map", "0 0 0\n0 256 0\n"},
                  Bad{"one.map", "1 2 3\n"}, Bad{"255.map", short_map.c_str()},
                  Bad{"257.map", long_map.c_str()}}) {
    std::ofstream(dir / bad.name) << bad.text;
    try {
      Palette::FromMapFile(dir / bad.name);
      ADD_FAILURE() << bad.name;
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInputFile) << bad.name;
    }
  }
  // An entry is six hex digits: what a number reader would also take (a
  // sign, 0x, a blank) reads another colour than the entry spells.
  for (const char *entry : {"12345g", "+abcde", "-00001", "0x1234", " 12345"})
    EXPECT_THROW(Palette::FromInline(std::string("inline:") + entry + ",000000"), RenderError)
        << entry;
  // /dev/zero never reaches an end of file, so this line finishes only if the reader gives up by
  // itself.
  EXPECT_THROW(Palette::FromOption("/dev/zero"), RenderError);
}

TEST(PictureParameters, NeverChooseTheLibraryTheOutputOrHowTheRenderRuns) {
  const auto dir = testing::ScratchDirectory("picture-params");
  const std::string picture = (dir / "crafted.png").string();
  {
    // A picture whose parameters name a library, an output and a thread count.
    std::FILE *file = std::fopen(picture.c_str(), "wb");
    PngWriter png(file, 1, 1, 8,
                  {{kParamsKeyword, "plugin=\"/tmp/evil.so\"\noutput=\"/tmp/victim\"\n"
                                    "threads=999\nwidth=5\nepsilon=0.25\n"}});
    const std::uint8_t row[3] = {1, 2, 3};
    png.WriteRow(row);
    png.Finish();
    std::fclose(file);
  }
  RenderParameters params;
  ApplyParameterFile(params, picture, PictureReaders(), nullptr);
  EXPECT_EQ(params.plugin, "evil") << "only a name, looked up among the plug-in folders";
  EXPECT_EQ(params.run.output, "");
  EXPECT_EQ(params.run.threads, 0);
  // Width and epsilon do arrive, which shows that the text was read and the other keys were held
  // back one by one.
  EXPECT_EQ(params.scene.view.pixels_wide, 5);
  EXPECT_EQ(params.scene.inputs.epsilon, 0.25);
}

// A row's choices are what its parameter takes, what --help names and what
// a refusal lists.
TEST(PictureParameters, EveryChoiceIsTakenReadBackAndNamedInTheHelp) {
  CLI::App app;
  // Constructing this adds the options to app, where get_option looks them up below.
  const ParameterOptions options(app);
  int rows = 0;
  for (const Parameter &p : Parameters()) {
    if (p.choices == nullptr)
      continue;
    ++rows;
    SCOPED_TRACE(p.key);
    const std::string help = app.get_option(std::string("--") + p.key)->get_description();
    // An empty list would let the loop below pass without checking a name, and back() further down
    // needs an element.
    ASSERT_FALSE(p.choices().empty());
    for (const std::string &name : p.choices()) {
      RenderParameters set;
      p.set(set, {name});
      EXPECT_EQ(p.get(set), std::vector<std::string>{name});
      EXPECT_NE(help.find(name), std::string::npos) << name << " in " << help;
    }
    if (std::string_view(p.key) == "palette") // any other name is a file's
      continue;
    RenderParameters set;
    try {
      p.set(set, {"none-such"});
      ADD_FAILURE() << "took a name it does not list";
    } catch (const RenderError &e) {
      EXPECT_NE(e.message().find(p.choices().back()), std::string::npos) << e.message();
    }
  }
  // Parameters without choices are skipped silently, so the count catches one that loses its list.
  EXPECT_EQ(rows, 7); // map, seed, channel, palette, scale, perturbation, progress
}

TEST(Gallery, EscapesTitlesForHtml) {
  // The ampersands of the entities themselves must not be escaped again, or &lt; would come out as
  // &amp;lt;.
  EXPECT_EQ(HtmlEscape("x*x+y*y < epsilon & \"q\" 'a' >"),
            "x*x+y*y &lt; epsilon &amp; &quot;q&quot; &#39;a&#39; &gt;");
}

TEST(Presets, AreFoundByTheMethodTableOfTheBuiltPlugins) {
  std::map<std::string, std::string> tables;
  for (const char *name : {"trapshade", "dimshade", "dimshade-early", "recorder"})
    tables[name] = TableFingerprint(PluginLibrary::Open(testing::PluginPath(name)));
  // Every preset names the table its plug-in has, so none is lost when a
  // table changes.
  for (const Preset &preset : Presets())
    EXPECT_EQ(preset.table, tables.at(preset.library)) << preset.name;

  struct Case {
    std::string table_of, file_name;
    int method;
    const char *preset; // nullptr: none
  };
  // The table decides first: recorder under trapshade's file name finds nothing, while a renamed
  // trapshade keeps its presets. The file name settles a shared table. A method without a preset
  // of its own, such as 0, gets the plain one.
  for (const Case &c : {Case{"trapshade", "trapshade", 3, "trapshade-3"},
                        Case{"trapshade", "renamed", 3, "trapshade-3"},
                        Case{"trapshade", "trapshade", 0, "trapshade"},
                        Case{"dimshade-early", "dimshade-early", 5, "dimshade-early-5"},
                        Case{"dimshade-early", "dimshade-early", 1, "dimshade-early"},
                        // The two share a table: a renamed one gets dimshade's.
                        Case{"dimshade-early", "renamed", 5, "dimshade-5"},
                        Case{"recorder", "trapshade", 1, nullptr}}) {
    const Preset *found = FindPresetForTable(tables.at(c.table_of), c.file_name, c.method);
    // EXPECT_STREQ takes two null pointers as equal, which is how a row expects no preset.
    EXPECT_STREQ(found ? found->name.c_str() : nullptr, c.preset) << c.table_of << " as " << c.file_name;
  }
  ASSERT_NE(FindPresetNamed("dimshade-5"), nullptr);
  EXPECT_EQ(FindPresetNamed("none"), nullptr);
}

TEST(ExitCodes, TheReadmesTableIsTheProgramsTable) {
  std::ifstream readme(ORBITSHADE_README);
  std::vector<std::pair<int, std::string>> documented;
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    // In "| 2 | abc |" the code starts at index 2 and the first " | " is at 3, so the meaning
    // starts at 6 and runs 11 - 3 - 5 = 3 characters. Heading and rule rows have no digit at index
    // 2. A blank line ends the table once a row has been read, so one above the table does no
    // harm.
    if (line.rfind("**Exit codes**", 0) == 0)
      in_table = true;
    else if (in_table && line.rfind("| ", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[2])))
      documented.emplace_back(std::stoi(line.substr(2)), line.substr(line.find(" | ") + 3, line.size() - line.find(" | ") - 5));
    else if (in_table && !documented.empty() && line.empty())
      break;
  }
  std::vector<std::pair<int, std::string>> program;
  for (const ExitCodeRow &row : ExitCodes())
    program.emplace_back(row.code, row.meaning);
  EXPECT_EQ(documented, program);
}

} // namespace
} // namespace orbitshade
