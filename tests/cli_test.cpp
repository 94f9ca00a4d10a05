// SPDX-License-Identifier: MIT
// The orbitshade command end to end: what it prints, the pictures it writes
// (decoded with libpng), how it drives a plug-in, and reproducibility.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "plugins.h"
#include "engine/point_maps.h"

namespace orbitshade::testing {
namespace {

namespace fs = std::filesystem;

// Turns a test plug-in's name into a path given as text, so most tests hand the program an exact
// library file and do not depend on its lookup by name. Tests of that lookup pass the bare name
// instead.
std::string Plugin(const std::string &name) { return PluginPath(name).string(); }

// Each entry of `env` is a whole NAME=value string, as in "ORBITSHADE_PLUGIN_PATH=...". A caller
// reads the outcome from exit_code, out and err, so a failing command is data for the test rather
// than an error here.
CommandResult Orbitshade(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  return RunCommand(OrbitshadeCommand(), args, env);
}

// A small render of `plugin` into `out`, with further options.
CommandResult Render(const std::string &plugin, const fs::path &out, std::vector<std::string> more) {
  // The -q matters to callers that look at err: the summary is not wanted, yet the tests for
  // imprecise centres and empty trap bands still expect their warnings to come through it. A test
  // that needs the summary line calls Orbitshade directly.
  std::vector<std::string> args = {"render", Plugin(plugin), "-o", out.string(),
                                   "--width", "48", "--height", "36", "--maxiter", "120", "-q"};
  args.insert(args.end(), more.begin(), more.end());
  return Orbitshade(args);
}

TEST(Command, ListsTotalAndEveryRow) {
  const CommandResult r = Orbitshade({"list", Plugin("dimshade-early")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);)
    all.push_back(line);
  // One header line and seven rows make eight lines, so all[n] holds row n - 1 and all[7] is row
  // 6. This has to be an ASSERT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_NE(all[0].find("Total 7"), std::string::npos);
  // The quotes are part of what is tested. They keep the trailing space of a title visible and
  // tell a note of one blank, as here, from the empty note of row 6.
  EXPECT_NE(all[1].find("0  \"none \"  note \" \""), std::string::npos) << all[1];
  EXPECT_NE(all[7].find("6  \"iterations dimension, dFDx, dFDy \"  note \"\""), std::string::npos)
      << all[7];
}

TEST(Command, ListSaysWhichLibrariesItSkipsAndWhy) {
  // The folder gets one library that loads, one whose method count disagrees with its rows, and
  // one file that is text under a library's name. The command must list the first, give a reason
  // for each of the others and still exit with 0.
  const fs::path dir = ScratchDirectory("list-skipped");
  fs::copy_file(PluginDirectory() / "nearshade.so", dir / "nearshade.so",
                fs::copy_options::overwrite_existing);
  fs::copy_file(PluginDirectory() / "fault-total-one-high.so", dir / "broken.so",
                fs::copy_options::overwrite_existing);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command below looks at the folder.
  std::ofstream(dir / "notes.so") << "not a library\n";
  const CommandResult r =
      RunCommand(OrbitshadeCommand(), {"list"}, {"ORBITSHADE_PLUGIN_PATH=" + dir.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("nearshade (" + (dir / "nearshade.so").string() + "): Total 2"),
            std::string::npos)
      << r.out;
  // Only the lines that mention the scratch folder are kept, so skip messages about libraries in
  // other folders that the program may also search cannot upset the count of two.
  std::vector<std::string> ours;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find(dir.string()) != std::string::npos)
      ours.push_back(line);
  ASSERT_EQ(ours.size(), 2u) << r.err;
  EXPECT_EQ(ours[0], "list: skipped " + (dir / "broken.so").string() +
                         ": bad method count: Total 3, Info holds 2 rows");
  // Calling rfind with position 0 tests for a prefix. The text after "not a loadable library" is
  // left open, while the message for broken.so is compared in full.
  EXPECT_EQ(ours[1].rfind("list: skipped " + (dir / "notes.so").string() + ": not a loadable library", 0),
            0u)
      << ours[1];
}

// A plug-in of someone else's with a declarations file beside it.
fs::path DeclaredPlugin(const std::string &folder, const std::string &json) {
  // Whatever fixture is chosen, it is stored as nearshade.json, because the declarations belong to
  // the library with the same stem. Each caller passes a folder name of its own, which keeps one
  // case's files away from another's.
  const fs::path dir = ScratchDirectory(folder);
  fs::copy_file(PluginDirectory() / "nearshade.so", dir / "nearshade.so", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(ORBITSHADE_TEST_FIXTURES_DIR) / "declarations" / json, dir / "nearshade.json",
                fs::copy_options::overwrite_existing);
  return dir / "nearshade.so";
}

TEST(Command, DeclaredPresetsDoWhatTheirSettingsDo) {
  const fs::path plugin = DeclaredPlugin("declared", "nearshade.json");
  const fs::path dir = plugin.parent_path();
  // This does not use the shared Render helper, which sets --maxiter to 120 on the command line.
  // An option given there wins over a preset, so the preset's own limit of 200 would go untested.
  auto render = [&](const std::string &name, std::vector<std::string> more) {
    std::vector<std::string> args = {"render", plugin.string(), "-o", (dir / name).string(),
                                     "--width", "40", "--height", "30", "-q"};
    args.insert(args.end(), more.begin(), more.end());
    const CommandResult r = Orbitshade(args);
    // The lambda returns a string, and gtest's ASSERT macros need a function that returns void. A
    // failed run is therefore reported with EXPECT, and the comparison that follows fails as well.
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return ReadFile(dir / name);
  };
  const std::string own = render("own.png", {"-m", "1"});
  // No -m is given, so the run must arrive at method 1 without it. ReadFile compares whole files,
  // which means the parameter text inside the picture has to agree too, not only the pixels.
  EXPECT_EQ(render("named.png", {"--preset", "nearshade-1"}), own) << "--preset by name";
  // With --preset none nothing is filled in, so the centre, width, limit and palette listed here
  // are the complete effect of the preset. If the fixture's preset changes, these values must
  // change with it.
  EXPECT_EQ(render("spelled.png", {"-m", "1", "--preset", "none", "--center", "-0.6", "0", "--view-width",
                                   "3", "--maxiter", "200", "--palette", "fire"}),
            own)
      << "the preset is its settings";
  // Row 0 declares no preset: the plain defaults.
  EXPECT_EQ(render("row0.png", {"-m", "0"}), render("row0-plain.png", {"-m", "0", "--preset", "none"}));
}

TEST(Command, ABadDeclarationsFileIsRefusedByName) {
  struct Case {
    const char *json;
    const char *says;
  };
  // Each case pairs a faulty fixture with the start of its message, which names the entry and the
  // field at fault. The checks below put the file's path and a colon in front of it.
  for (const Case &c : {Case{"bad-preset.json", "presets[0] (nearshade-1): palette: 'sunset'"},
                        Case{"bad-method.json", "methods[0]: \"method\" must be a row of the table, 0 to 1"},
                        Case{"bad-input.json", "reads: \"bailout\" is not an input a plug-in receives"},
                        Case{"not-json.json", "not JSON: parse error at line 1"}}) {
    const fs::path plugin = DeclaredPlugin(std::string("declared-") + c.json, c.json);
    const std::string json = (plugin.parent_path() / "nearshade.json").string();
    const CommandResult r = Orbitshade({"render", plugin.string(), "-o",
                                        (plugin.parent_path() / "x.png").string(), "--width", "8", "-q"});
    // The same fault reaches the user in three ways: render stops with exit code 11, list skips
    // the library and repeats the reason, and check reports a failed "declarations" entry with
    // exit code 13. The wording after the path is the same for render and list.
    EXPECT_EQ(r.exit_code, 11) << c.json << ": " << r.err;
    EXPECT_NE(r.err.find(json + ": " + c.says), std::string::npos) << r.err;
    const CommandResult listed =
        RunCommand(OrbitshadeCommand(), {"list"}, {"ORBITSHADE_PLUGIN_PATH=" + plugin.parent_path().string()});
    EXPECT_NE(listed.err.find("list: skipped " + json + ": " + c.says), std::string::npos) << listed.err;
    const CommandResult checked = Orbitshade({"check", plugin.string(), "--json"});
    EXPECT_EQ(checked.exit_code, 13) << checked.out;
    EXPECT_NE(checked.out.find("\"declarations\", \"method\": null, \"result\": \"fail\""),
              std::string::npos)
        << checked.out;
  }
}

TEST(Command, PicturesAreIdenticalForAnyNumberOfWorkers) {
  const fs::path dir = ScratchDirectory("workers");
  // For each plug-in the picture from one worker becomes the reference, and those from 3 and 8
  // workers must equal it byte for byte. Every run writes to a different file name, so the name
  // must not find its way into the picture either.
  for (const char *plugin : {"trapshade", "dimshade-early"}) {
    std::string first;
    for (const char *threads : {"1", "3", "8"}) {
      const fs::path out = dir / (std::string(plugin) + "-" + threads + ".png");
      const CommandResult r =
          Render(plugin, out, {"-m", "2", "--supersample", "2", "-j", threads, "--est-scale", "2"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const std::string bytes = ReadFile(out);
      if (first.empty())
        first = bytes;
      EXPECT_TRUE(bytes == first) << plugin << " with " << threads << " workers";
    }
  }
}

// What the recorder saw, per record.
struct RecordLog {
  int binds = 0;
  // Field 0 is the kind of event, 1 the instance and 2 the record. A begin then carries the seed's
  // x and y, epsilon and est_scale; a step carries the iteration and z; a finish carries the
  // iteration count. The checks below index the fields by these positions.
  std::vector<std::vector<std::string>> events; // begin, step, finish lines as fields
};

// strtod also accepts hexadecimal floating-point text, which can carry a double without rounding.
// That is what allows the checks below to compare logged values with == instead of a tolerance.
double Hex(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

// Each worker's lanes are instances of their own: every one sees whole
// orbits, one after another, however many orbits its worker runs at once.
TEST(Command, DrivesThePluginByTheCallingProtocol) {
  const fs::path dir = ScratchDirectory("protocol");
  // A picture of 12 by 8 gives 96 orbits, few enough to check every logged step. The numbers are
  // used both to build the command and to check the log, so they can be changed here alone.
  const int width = 12, height = 8, maxiter = 40, workers = 3;
  for (const int lanes : {1, 3}) {
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    const fs::path log = dir / ("calls-" + std::to_string(lanes) + ".log");
    // The fixed --range leaves nothing to be worked out from sample orbits first, so the log holds
    // the picture's own orbits only. Without it the count of one orbit per pixel at the end would
    // not hold.
    const CommandResult r = Orbitshade(
        {"render", Plugin("recorder"), "-o", (dir / "p.png").string(), "--width",
         std::to_string(width), "--height", std::to_string(height), "--maxiter",
         std::to_string(maxiter), "--range", "0", "50", "-j", std::to_string(workers),
         "--lanes", std::to_string(lanes), "--epsilon", "0.3", "--est-scale", "1.5", "--center",
         "-0.5", "0.1", "--view-width", "2.5", "-q"},
        {"ORBITSHADE_RECORDER_LOG=" + log.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Lines of different instances may be mixed in the log. Grouping them by instance and record
    // restores the order of calls that each record saw, which is the only order the protocol is
    // checked against.
    std::map<std::string, RecordLog> records; // by instance and record
    std::map<std::string, std::set<std::string>> records_of_instance;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::vector<std::string> f;
      for (std::string field; in >> field;)
        f.push_back(field);
      ASSERT_GE(f.size(), 3u) << line;
      const std::string key = f[1] + " " + f[2];
      records_of_instance[f[1]].insert(f[2]);
      if (f[0] == "bind") {
        // Binding must be complete before a record's first begin. As lines are read in log order,
        // events that are already stored for this key mean that the bind came too late.
        EXPECT_TRUE(records[key].events.empty()) << "bind after the first orbit";
        ++records[key].binds;
      } else {
        records[key].events.push_back(f);
      }
    }
    // A worker that takes no row loads nothing; one that does, a private
    // instance per lane.
    const std::size_t instances = records_of_instance.size();
    // With 3 workers of 3 lanes the log may show 3, 6 or 9 instances, depending on how many
    // workers got a row; with 1 lane it may show 1, 2 or 3. Any other number means that lanes
    // share an instance or that extra ones were loaded.
    EXPECT_TRUE(instances % lanes == 0 && instances >= static_cast<std::size_t>(lanes) &&
                instances <= static_cast<std::size_t>(workers * lanes))
        << instances << " instances";
    for (const auto &[instance, recs] : records_of_instance)
      EXPECT_EQ(recs.size(), 1u) << "one record per instance";

    int orbits = 0;
    std::set<std::pair<double, double>> pixels;
    for (const auto &[key, rec] : records) {
      EXPECT_EQ(rec.binds, 1) << key;
      std::size_t i = 0;
      // Each turn of this loop consumes one whole orbit: a begin, any number of steps and a
      // finish. If two orbits were interleaved on one instance, a second begin would stand where a
      // step or finish is expected and the asserts would stop the test.
      while (i < rec.events.size()) {
        ASSERT_EQ(rec.events[i][0], "begin") << key;
        EXPECT_EQ(Hex(rec.events[i][5]), 0.3) << "epsilon in place before begin";
        EXPECT_EQ(Hex(rec.events[i][6]), 1.5) << "est_scale in place";
        const double seed_x = Hex(rec.events[i][3]), seed_y = Hex(rec.events[i][4]);
        pixels.insert({seed_x, seed_y});
        ++i;
        // The orbit is recomputed from z = 0 next to the log. Iterate runs before the comparison,
        // so step 0 is expected to carry z after one iteration, which is the seed itself: 0
        // squared plus c. The count n ends as the number of steps seen.
        int n = 0;
        double zx = 0, zy = 0;
        for (; i < rec.events.size() && rec.events[i][0] == "step"; ++i, ++n) {
          ASSERT_EQ(std::stoi(rec.events[i][3]), n) << "iterations count from 0";
          maps::Quadratic::Iterate(zx, zy, seed_x, seed_y);
          EXPECT_EQ(Hex(rec.events[i][4]), zx) << "the Mandelbrot orbit of the pixel";
          EXPECT_EQ(Hex(rec.events[i][5]), zy);
        }
        // A log that breaks off in the middle of an orbit would leave i at the end, so this must
        // come before the next line reads the finish event.
        ASSERT_LT(i, rec.events.size());
        ASSERT_EQ(rec.events[i][0], "finish");
        EXPECT_EQ(std::stoi(rec.events[i][3]), n) << "the finish sees the iteration count";
        // An orbit may end for two reasons only: it used up all 40 iterations, or its last z has
        // escaped. This catches a renderer that stops early as well as one that loses steps.
        EXPECT_TRUE(n == maxiter || maps::Escaped(zx, zy, 4.0)) << "an orbit stops when it escapes";
        ++i;
        ++orbits;
      }
    }
    EXPECT_EQ(orbits, width * height) << "one orbit per pixel with a fixed range";
    // The set drops repeated seeds, so its size equals the orbit count only if every orbit had a
    // different starting point. Together with the count of 96 above, this shows that no pixel was
    // skipped and another done twice.
    EXPECT_EQ(pixels.size(), static_cast<std::size_t>(orbits)) << "no pixel twice";
  }
}

// Deep pictures carry their centre's every digit and their width, at 1e-45
// and far below a double's range (around c = i, whose arms last at every
// depth), and render again from those to the same pixels.
TEST(Command, DeepPicturesKeepEveryDigitOfTheirCentre) {
  const fs::path dir = ScratchDirectory("deep");
  const fs::path first = dir / "first.png", second = dir / "second.png";
  // The coordinates stay text throughout the test. A double keeps about 17 significant digits, so
  // passing these through one would lose most of the digits that the picture is meant to preserve.
  const std::string re = "-0.10109636384562216102578544573862256546380544282625348387693";
  const std::string im = "0.95628651080914150077109605772997743580983333651052917003431";
  // The second view's width of 2.5e-1000 is far below the smallest positive double, about
  // 4.9e-324, and would become zero if it were parsed as one. The first is still a valid double,
  // but too narrow to be added to the centre in double arithmetic.
  const struct {
    std::string re, im, width, maxiter;
  } views[] = {{re, im, "1e-45", "2000"}, {"0", "1", "2.5e-1000", "3500"}};
  CommandResult r;
  for (const auto &v : views) {
    SCOPED_TRACE(v.width);
    // There is no -q here, because the summary on err is what tells whether the perturbation
    // method was used.
    r = Orbitshade({"render", Plugin("dimshade"), "-m", "2", "-o", first.string(), "--width", "32",
                    "--height", "24", "--maxiter", v.maxiter, "--preview", "32", "--center", v.re,
                    v.im, "--view-width", v.width});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(", perturbation (reference orbit at "), std::string::npos) << r.err;
    const DecodedPng a = DecodePng(first);
    const std::string params = a.Text("orbitshade-params");
    // The centre and the width are searched for exactly as they were typed, on neighbouring lines.
    // A rewritten number, even one of equal value, would fail, and so would a change in the order
    // of the keys.
    EXPECT_NE(params.find("center=[" + v.re + "," + v.im + "]\nview-width=" + v.width + "\n"),
              std::string::npos)
        << params;
    // A deep view that lost its precision tends to collapse into a few flat areas. Requiring more
    // than 50 distinct sample values keeps the comparison with the second render from passing on
    // two equally blank pictures.
    EXPECT_GT(std::set<std::uint16_t>(a.samples.begin(), a.samples.end()).size(), 50u) << "flat";
    r = Orbitshade({"render", Plugin("dimshade"), "--params", first.string(), "-o", second.string(), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(DecodePng(second).samples, a.samples);
  }

  // Plain doubles cannot resolve it: refused, or rendered with a warning and
  // a picture that says so.
  r = Render("dimshade", second, {"--center", re, im, "--view-width", "1e-45", "--perturbation", "off"});
  // At this width neighbouring pixels are about 1e-45 / 48, or 2e-47, apart, while doubles near
  // 0.1 are about 1.4e-17 apart, so all pixels would share one centre. The refusal has its own
  // exit code and names the option that overrides it.
  EXPECT_EQ(r.exit_code, 12) << r.err;
  EXPECT_NE(r.err.find("--allow-imprecise"), std::string::npos) << r.err;
  r = Render("dimshade", second,
             {"--center", re, im, "--view-width", "1e-45", "--perturbation", "off", "--allow-imprecise"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_NE(DecodePng(second).Text("orbitshade-params").find("perturbation=\"off\"\nallow-imprecise=true\n"),
            std::string::npos);
}

TEST(Command, PicturesCarryTheirParametersAndRenderAgainFromThem) {
  const fs::path dir = ScratchDirectory("reproduce");
  {
    // The file has to be closed before the render starts, since buffered rows might otherwise be
    // missing when the program reads it. The text after the three numbers of each row checks that
    // trailing words are tolerated.
    std::FILE *map = std::fopen((dir / "custom.map").c_str(), "w");
    for (int i = 0; i < 256; ++i)
      std::fprintf(map, "%d %d %d  entry %d\n", i, 255 - i, (i * 7) % 256, i);
    std::fclose(map);
  }
  const fs::path first = dir / "first.png", second = dir / "second.png";
  CommandResult r = Render("trapshade", first,
                           {"-m", "6", "--palette", (dir / "custom.map").string(), "--center",
                            "-0.743643887037151", "0.131825904205330", "--view-width", "0.02",
                            "--depth", "16", "--cycles", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const DecodedPng a = DecodePng(first);
  EXPECT_EQ(a.width, 48);
  EXPECT_EQ(a.height, 36);
  EXPECT_EQ(a.depth, 16);
  const std::string params = a.Text("orbitshade-params");
  // The imaginary part was typed as 0.131825904205330 and is recorded without its last zero, so
  // the expected text differs from the argument above.
  EXPECT_NE(params.find("center=[-0.743643887037151,0.13182590420533]"), std::string::npos) << params;
  // The palette is stored as its colours, not as the path of the file, so the picture still
  // renders if the file is gone. Entry 0 is 0, 255, 0, hence 00ff00, and entry 1 is 1, 254, 7,
  // hence 01fe07.
  EXPECT_NE(params.find("palette=\"inline:00ff00,01fe07,"), std::string::npos) << "inline palette";
  EXPECT_NE(a.Text("Title").find("x*x+y*y < epsilon Hi/Lo"), std::string::npos);

  r = Orbitshade({"render", Plugin("trapshade"), "--params", first.string(), "-o", second.string(), "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two files have different names and the second was made from the first alone. Equal bytes
  // show that every setting survives the trip, including 16 bits and the palette, and that the
  // output name is not recorded.
  EXPECT_EQ(ReadFile(second), ReadFile(first)) << "the same file, byte for byte";

  // The command line overrides what the picture says.
  r = Orbitshade({"render", Plugin("trapshade"), "--params", first.string(), "-o",
                  second.string(), "--width", "20", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The picture says 48, so a width of 20 can only have come from the command line.
  EXPECT_EQ(DecodePng(second).width, 20);
}

TEST(Command, APictureNamesItsPluginButNeverAPathOrTheOutput) {
  const fs::path dir = ScratchDirectory("untrusted");
  const fs::path first = dir / "first.png";
  ASSERT_EQ(Render("trapshade", first, {}).exit_code, 0);
  const std::string params = DecodePng(first).Text("orbitshade-params");
  // Render was given a full path, yet only the library's name is written. The closing quote and
  // newline in the search text make sure that nothing follows the name.
  EXPECT_NE(params.find("plugin=\"trapshade\"\n"), std::string::npos) << "a name, not a path";
  EXPECT_NE(params.find("plugin-table=\"fnv1a64:"), std::string::npos) << params;
  // Without a plug-in on the command line, the picture's is found by name.
  CommandResult r = Orbitshade({"render", "--params", first.string(), "-o", (dir / "x.png").string(), "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(DecodePng(dir / "x.png").samples == DecodePng(first).samples);
  // Another plug-in than the picture's is used, with a warning.
  r = Orbitshade({"render", Plugin("dimshade"), "--params", first.string(), "-o",
                  (dir / "y.png").string(), "-q"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
  // The recorded hash of the method table is what lets the program notice that dimshade is not the
  // plug-in behind this picture. It warns and goes on, because the user named the plug-in
  // explicitly.
  EXPECT_NE(r.err.find("method table"), std::string::npos) << r.err;
  // A re-render never replaces the picture it reads its parameters from.
  r = Orbitshade({"render", Plugin("trapshade"), "--params", first.string(), "-o", first.string()});
  // The output is the very file the parameters come from. The refusal has exit code 10, and the
  // message says which of the two roles is in conflict.
  EXPECT_EQ(r.exit_code, 10) << r.err;
  EXPECT_NE(r.err.find("parameter file itself"), std::string::npos) << r.err;
}

// The settings a render ends up with, as --dump-params prints them.
std::string Dumped(const std::vector<std::string> &args) {
  // The arguments follow the word "render" directly, so a caller can start with a plug-in name or
  // path. EXPECT is used for the exit code because the function returns a value, and callers then
  // search whatever text came back.
  std::vector<std::string> all = {"render"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--dump-params");
  const CommandResult r = Orbitshade(all);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// What a front end ends up describing, without how it runs, the plug-in
// line or a range it computed.
std::string DescriptionOf(const std::string &text) {
  // Lines are chosen by the text before their first '='. For example "threads=4" is dropped and
  // "maxiter=150" is kept, in its original order. A line without '=' counts as its own key and is
  // kept.
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    const std::string key = line.substr(0, line.find('='));
    if (key != "plugin" && key != "range" && key != "threads" && key != "lanes" && key != "output" &&
        key != "quiet" && key != "progress")
      kept += line + "\n";
  }
  return kept;
}

// Searching for "plugin=" with the equals sign avoids the plugin-table line, where a hyphen
// follows the word. The result leaves out the newline, and is empty if there is no such line.
std::string PluginLine(const std::string &text) {
  const auto at = text.find("plugin=");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// Every front end that reads a description takes a plug-in by name or by
// path, and a description from a picture or a parameter file, alike.
TEST(Command, EveryFrontEndReadsPluginsAndDescriptionsAlike) {
  const fs::path dir = ScratchDirectory("front-ends");
  const std::vector<std::string> view = {"-m", "3", "--width", "40", "--height", "30", "--maxiter", "150",
                                         "--palette", "ocean"};
  std::vector<std::string> make = {"render", "trapshade", "-q", "-o", (dir / "p.png").string()};
  make.insert(make.end(), view.begin(), view.end());
  ASSERT_EQ(Orbitshade(make).exit_code, 0);
  make = {"render", "trapshade", "--dump-params"};
  make.insert(make.end(), view.begin(), view.end());
  std::ofstream(dir / "f.params") << Orbitshade(make).out;

  const std::string path = Plugin("trapshade");
  const std::string by_name = "plugin=\"trapshade\"", by_path = "plugin=\"" + path + "\"";
  struct Form {
    const char *name;
    std::vector<std::string> args; // of render and range
    std::vector<std::string> from; // of animate
    std::string plugin;            // as the descriptions written record it
  };
  // The argument list is taken by value, so each form gets its own copy with the view's options
  // added. The picture and parameter-file forms do without it, as those files already hold the
  // view.
  auto with_view = [&](std::vector<std::string> args) {
    args.insert(args.end(), view.begin(), view.end());
    return args;
  };
  const std::string file = (dir / "f.params").string(), picture = (dir / "p.png").string();
  const Form forms[] = {
      {"name", with_view({"trapshade"}), {"trapshade", "--from", file}, by_name},
      {"path", with_view({path}), {path, "--from", file}, by_path},
      {"picture", {"--params", picture}, {"--from", picture}, by_name},
      {"parameter file", {"--params", file}, {"--from", file}, by_name},
  };
  std::string expected;
  // Every form runs through render, range and animate, and the three descriptions must agree with
  // the first one seen. They differ only in the plugin line, which is compared separately because
  // a path is recorded as a path and a name as a name.
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<std::string> args = {"render", "--dump-params"};
    args.insert(args.end(), form.args.begin(), form.args.end());
    const CommandResult render = Orbitshade(args);
    ASSERT_EQ(render.exit_code, 0) << render.err;
    // The render arguments are reused for range: the first word is replaced and --dump-params, at
    // index 1, is removed. The order in which args was built above must stay as it is for this to
    // hit the right element.
    args[0] = "range";
    args.erase(args.begin() + 1);
    const CommandResult range = Orbitshade(args);
    ASSERT_EQ(range.exit_code, 0) << range.err;
    // The animation starts from the form's own description and ends at the picture, and both show
    // the same view. Its frame must therefore describe that view again, whichever way the start
    // was given.
    args = {"animate", "--to", picture, "--frames", "1", "-q", "-o", (dir / form.name).string()};
    args.insert(args.end(), form.from.begin(), form.from.end());
    const CommandResult animate = Orbitshade(args);
    ASSERT_EQ(animate.exit_code, 0) << animate.err;
    const std::string frame = ReadFile(dir / form.name / "frame-00001.params");

    if (expected.empty())
      expected = DescriptionOf(render.out);
    for (const std::string *text : {&render.out, &range.out, &frame}) {
      EXPECT_EQ(DescriptionOf(*text), expected) << *text;
      EXPECT_EQ(PluginLine(*text), form.plugin) << *text;
    }
  }
  // These two checks keep the comparisons above from being empty: if every front end printed
  // nothing, all the descriptions would still be equal.
  EXPECT_NE(expected.find("palette=\"ocean\""), std::string::npos) << expected;
  EXPECT_NE(expected.find("plugin-table=\"fnv1a64:"), std::string::npos) << expected;
}

TEST(Command, PresetsFillInWhatTheUserLeftUnset) {
  const fs::path dir = ScratchDirectory("presets");
  // By method table: a renamed copy gets trapshade's row 3 preset.
  fs::copy_file(PluginPath("trapshade"), dir / "renamed.so", fs::copy_options::overwrite_existing);
  const std::string by_table = Dumped({(dir / "renamed.so").string(), "-m", "3"});
  EXPECT_NE(by_table.find("center=[-0.7453,0.1127]\n"), std::string::npos) << by_table;
  EXPECT_NE(by_table.find("bailout=8\n"), std::string::npos) << by_table;
  // Drops the first line, where the plug-in is recorded, since one run names a path and the other
  // a name. This relies on the plugin line coming first in the dump.
  const auto after_plugin = [](const std::string &text) { return text.substr(text.find('\n')); };
  EXPECT_EQ(after_plugin(Dumped({"trapshade", "-m", "3"})), after_plugin(by_table))
      << "the same settings as under its own name";
  // The command line wins over the preset, which still fills in the rest.
  const std::string overridden = Dumped({"trapshade", "-m", "3", "--palette", "grey", "--bailout", "3"});
  EXPECT_NE(overridden.find("palette=\"grey\"\n"), std::string::npos) << overridden;
  EXPECT_NE(overridden.find("bailout=3\n"), std::string::npos) << overridden;
  // The centre was not given on the command line, so it still comes from the row 3 preset even
  // though the palette and the bailout were overridden. Options are filled in one by one, not as a
  // whole set.
  EXPECT_NE(overridden.find("center=[-0.7453,0.1127]\n"), std::string::npos) << overridden;
  // A preset by name, and none at all.
  const std::string named = Dumped({"trapshade", "-m", "3", "--preset", "dimshade-5"});
  // A preset that belongs to another plug-in's method can be asked for by name, and it then
  // replaces the one that row 3 of trapshade would get by itself.
  EXPECT_NE(named.find("channel=\"out_x\"\n"), std::string::npos) << named;
  EXPECT_NE(named.find("map=\"julia\"\n"), std::string::npos) << named;
  const std::string none = Dumped({"trapshade", "-m", "3", "--preset", "none"});
  // The same row has a bailout of 8 with its preset, as checked above, so 2 shows that the preset
  // was really left out.
  EXPECT_NE(none.find("bailout=2\n"), std::string::npos) << none;
  EXPECT_NE(none.find("center=[-0.6,0]\n"), std::string::npos) << none;
  // A plug-in without presets renders with the plain defaults.
  EXPECT_NE(Dumped({"recorder"}).find("bailout=2\n"), std::string::npos);
}

TEST(Command, FindsPluginsByNameInOrder) {
  // A temporary install tree: the program, a plug-in folder beside it as a
  // build tree has, the installed plug-in folder, and a folder named by
  // ORBITSHADE_PLUGIN_PATH; each holds a different library called trapshade.
  const fs::path dir = ScratchDirectory("lookup");
  const fs::path bin = dir / "prefix/bin";
  // The macro holds a path relative to the program's folder. Normalising works on the text alone,
  // so it can be done before the folders exist.
  const fs::path installed = (bin / ORBITSHADE_PLUGINS_FROM_BIN).lexically_normal();
  const fs::path extra = dir / "extra";
  for (const fs::path &folder : {bin, installed, extra})
    fs::create_directories(folder);
  const auto copy = [](const fs::path &from, const fs::path &to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  // The program itself is copied, because two of the places it searches are found from its own
  // location. Running the built one would search the real build tree instead.
  copy(OrbitshadeCommand(), bin / "orbitshade");
  // The three libraries share a file name but have different method totals: 7 for dimshade, 3 for
  // the recorder and 9 for trapshade. The total that list prints therefore tells which folder won.
  copy(PluginPath("dimshade"), bin / "trapshade.so");
  copy(PluginPath("recorder"), installed / "trapshade.so");
  copy(PluginPath("trapshade"), extra / "trapshade.so");
  // Cuts the output at its first comma, leaving for example "trapshade: Total 9". Each call starts
  // a new process, so changes made to the folders between calls take effect.
  const auto total = [&](const std::vector<std::string> &env, const std::string &name = "trapshade") {
    const CommandResult r = RunCommand(bin / "orbitshade", {"list", name}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find(','));
  };
  // The variable holds several folders separated by colons. The first one does not exist and must
  // be passed over without an error.
  EXPECT_EQ(total({"ORBITSHADE_PLUGIN_PATH=" + (dir / "none").string() + ":" + extra.string()}),
            "trapshade: Total 9");
  EXPECT_EQ(total({"ORBITSHADE_PLUGIN_PATH="}), "trapshade: Total 3") << "the installed folder";
  EXPECT_EQ(total({"ORBITSHADE_PLUGIN_PATH="}, "trapshade.so"), "trapshade.so: Total 3")
      << "a file name without a folder is looked up too";
  // With the installed copy gone, the same query falls through to the library beside the program,
  // which gives the last place in the search order.
  fs::remove(installed / "trapshade.so");
  EXPECT_EQ(total({"ORBITSHADE_PLUGIN_PATH="}), "trapshade: Total 7") << "beside the program";

  // Without an argument, list shows every plug-in found, the first of each name.
  copy(PluginPath("dimshade-early"), extra / "dimshade-early.so");
  const CommandResult all =
      RunCommand(bin / "orbitshade", {"list"}, {"ORBITSHADE_PLUGIN_PATH=" + extra.string()});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out.rfind("dimshade-early (" + (extra / "dimshade-early.so").string() + "): Total 7", 0), 0u)
      << all.out;
  EXPECT_NE(all.out.find("\ntrapshade (" + (extra / "trapshade.so").string() + "): Total 9"),
            std::string::npos)
      << all.out;
  // The copy beside the program has the same name as the one in the extra folder, which comes
  // earlier in the search, so it must not appear at all, not even as a second entry.
  EXPECT_EQ(all.out.find((bin / "trapshade.so").string()), std::string::npos) << all.out;
}

TEST(Command, SaysWhatItDoesWithLooseInput) {
  const fs::path dir = ScratchDirectory("loose");
  // An empty trap band renders, with a warning.
  CommandResult r = Render("trapshade", dir / "band.png", {"--epsilon", "-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: --epsilon -1: the trap band is empty"), std::string::npos) << r.err;
  // --julia asks for the Julia form of the chosen family.
  EXPECT_NE(Dumped({"trapshade", "--julia", "0.3", "0.5"}).find("map=\"julia\"\n"), std::string::npos);
  EXPECT_NE(Dumped({"trapshade", "--map", "tricorn", "--julia", "0.3", "0.5"}).find("map=\"tricorn-julia\"\n"),
            std::string::npos);
  // --progress alone means always, even off a terminal.
  r = Orbitshade({"render", Plugin("trapshade"), "-o", (dir / "p.png").string(), "--width", "48",
                  "--height", "36", "--progress"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("rendering ["), std::string::npos) << r.err;
}

// maxiter auto: chosen from the view's own preview, the same number for any
// number of workers and lanes, named in the summary and recorded in the
// picture, which renders again as the same file; the same picture as the
// number given. Where most samples reach a limit the user gave, the summary
// says so and what to do.
TEST(Command, MaxiterAutoIsChosenOnceAndRecordedInThePicture) {
  const fs::path dir = ScratchDirectory("maxiter-auto");
  // "auto" must stay the last element: further down it is replaced through back() to give the
  // chosen number instead. The first element is likewise skipped to turn the list into a range
  // command.
  const std::vector<std::string> seahorse = {"render", Plugin("dimshade"), "-m", "2", "--width", "48", "--height",
                                             "36", "--center", "-0.743643887037151", "0.131825904205330",
                                             "--view-width", "1e-9", "--maxiter", "auto"};
  std::string first, chosen;
  // Each string is the number of workers, a comma and the number of lanes. The first is read as a
  // single character, so only one-digit worker counts fit this form.
  for (const char *run : {"1,1", "3,4", "8,2"}) {
    const std::string threads(run, 1), lanes(run + 2);
    const fs::path out = dir / ("auto-" + threads + ".png");
    std::vector<std::string> args = seahorse;
    // The progress display is switched off rather than using -q, because the summary has to remain
    // on err: it names the number that auto chose.
    args.insert(args.end(), {"-j", threads, "--lanes", lanes, "-o", out.string(), "--progress", "never"});
    const CommandResult r = Orbitshade(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (first.empty()) {
      first = ReadFile(out);
      const std::string params = DecodePng(out).Text("orbitshade-params");
      const std::size_t at = params.find("\nmaxiter=");
      ASSERT_NE(at, std::string::npos) << params;
      // The key with its leading newline is nine characters long, so the number begins at at + 9
      // and runs to the next newline. With at = 100 and the next newline at 113, four digits are
      // taken.
      chosen = params.substr(at + 9, params.find('\n', at + 1) - at - 9);
      EXPECT_GT(std::stoi(chosen), 1024) << "at 1e-9 every orbit runs past a thousand iterations";
      EXPECT_NE(r.err.find(", maxiter " + chosen + " (auto)"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ReadFile(out) == first) << threads << " workers of " << lanes << " lanes";
  }
  // The picture renders again from its text, and is the number's picture.
  CommandResult r = Orbitshade({"render", "--params", (dir / "auto-1.png").string(), "-q", "-o",
                                (dir / "again.png").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir / "again.png") == first);
  std::vector<std::string> given = seahorse;
  // The picture made with the plain number must be the same file as the one made with auto, so the
  // recorded parameters must hold the number and no trace of the word.
  given.back() = chosen;
  given.insert(given.end(), {"-q", "-o", (dir / "given.png").string()});
  ASSERT_EQ(Orbitshade(given).exit_code, 0);
  EXPECT_TRUE(ReadFile(dir / "given.png") == first);
  // A job's range fixes the number for every piece.
  std::vector<std::string> range = {"range"};
  range.insert(range.end(), seahorse.begin() + 1, seahorse.end());
  r = Orbitshade(range);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nmaxiter=" + chosen + "\n"), std::string::npos) << r.out;

  // Every sample reaches the method's preset limit of 300 at 1e-15: the
  // summary says so; auto goes past it.
  const std::vector<std::string> flat = {"render", Plugin("trapshade"), "--center", "-0.743643887", "0.131825904",
                                         "--view-width", "1e-15", "--width", "32", "--height", "24",
                                         "--progress", "never", "-o", (dir / "flat.png").string()};
  r = Orbitshade(flat);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No --maxiter is given, so the limit of 300 comes from the preset. The number that auto would
  // choose is left out of the search text, which stops at the opening bracket's words.
  EXPECT_NE(r.err.find("; 100% of samples reached maxiter 300: give --maxiter auto (it chooses "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" here), or a larger --maxiter\n"), std::string::npos) << r.err;
  std::vector<std::string> automatic = flat;
  automatic.insert(automatic.end(), {"--maxiter", "auto"});
  r = Orbitshade(automatic);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Auto has to pick a limit high enough that the summary no longer reports samples at the limit
  // for this view.
  EXPECT_EQ(r.err.find("reached maxiter"), std::string::npos) << r.err;
  // Inside the set every orbit stays however long: auto stops early, and
  // has no advice.
  r = Orbitshade({"render", Plugin("trapshade"), "--center", "-0.1", "0", "--view-width", "0.1", "--width", "32",
                  "--height", "24", "--maxiter", "auto", "--progress", "never", "-o", (dir / "inside.png").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(", maxiter 256 (auto); 100% of samples reached maxiter 256\n"), std::string::npos) << r.err;
  // The same limit given, as the explorer's command gives it: no advice to
  // give auto, which chooses the same.
  r = Orbitshade({"render", Plugin("trapshade"), "--center", "-0.1", "0", "--view-width", "0.1", "--width", "32",
                  "--height", "24", "--maxiter", "256", "--progress", "never", "-o", (dir / "inside.png").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The advice differs from the one above, although 100% of samples reach the limit in both cases.
  // Here auto would choose 256 as well, so a higher limit is not suggested and the message
  // explains why.
  EXPECT_NE(r.err.find("; 100% of samples reached maxiter 256: their orbits stay, inside the set (auto chooses 256 "
                       "here too)\n"),
            std::string::npos)
      << r.err;
}

// The project spells colour the British way: equalise is equalize.
TEST(Command, EqualiseIsEqualize) {
  const CommandResult r = Orbitshade({"render", Plugin("trapshade"), "--scale", "equalise", "--dump-params"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nscale=\"equalize\"\n"), std::string::npos) << r.out;
}

TEST(Command, DumpedParametersReadBackUnchanged) {
  const fs::path dir = ScratchDirectory("dump");
  // Several values start with a minus sign or use an exponent, which checks that they are read as
  // numbers and not as options, and that they are written in a form the reader accepts.
  CommandResult r = Orbitshade({"render", Plugin("dimshade"), "--dump-params", "-m", "4", "--map",
                                "julia", "--julia", "-0.4", "0.6", "--range", "-1", "1", "--seed",
                                "fixed", "--seed-point", "0.1", "1e-300"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  { std::ofstream(dir / "view.toml") << r.out; }
  const CommandResult again = Orbitshade({"render", "--params", (dir / "view.toml").string(), "--dump-params"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The second run gets no plug-in argument, so the plug-in too is taken from the file. Comparing
  // the whole text finds any setting that is lost, added or reformatted on the way.
  EXPECT_EQ(again.out, r.out);
  EXPECT_NE(r.out.find("seed-point=[0.1,1e-300]"), std::string::npos) << r.out;
}

TEST(Command, NonFiniteValuesGetColoursOfTheirOwn) {
  const fs::path dir = ScratchDirectory("nan");
  const fs::path out = dir / "special.png";
  const CommandResult r =
      Orbitshade({"render", Plugin("recorder"), "-m", "1", "-o", out.string(), "--width", "40",
                  "--height", "30", "--maxiter", "60", "--nan-colour", "00ff00", "--inf-colour",
                  "0000ff", "--palette", "grey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const DecodedPng png = DecodePng(out);
  int nan = 0, inf = 0;
  // Samples come three to a pixel, as red, green and blue. The two special colours have one full
  // channel and two empty ones, which a grey, with its three equal samples, cannot match.
  for (std::size_t i = 0; i < png.samples.size(); i += 3) {
    nan += png.samples[i] == 0 && png.samples[i + 1] == 255 && png.samples[i + 2] == 0;
    inf += png.samples[i] == 0 && png.samples[i + 1] == 0 && png.samples[i + 2] == 255;
  }
  EXPECT_GT(nan, 0);
  EXPECT_GT(inf, 0);
  // The count in the summary must equal the number of pure green pixels found in the decoded
  // picture, so the figure is checked against the file and not against another message.
  EXPECT_NE(r.err.find(" " + std::to_string(nan) + " NaN pixels"), std::string::npos) << r.err;
}

TEST(Command, RgbUsesEachOutputForOneChannel) {
  const fs::path dir = ScratchDirectory("rgb");
  const CommandResult r = Render("recorder", dir / "rgb.png", {"-m", "0", "--channel", "rgb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const DecodedPng png = DecodePng(dir / "rgb.png");
  // The recorder's out_x and total are both the iteration count.
  for (std::size_t i = 0; i < png.samples.size(); i += 3)
    ASSERT_EQ(png.samples[i], png.samples[i + 2]);
}

TEST(Command, PicturesOfEarlierVersionsRenderAgainPixelForPixel) {
  // Made by orbitshade 1.0 before the render library: a palette file made
  // inline, a Julia map, equalisation, 16 bits; and rgb with a fixed seed.
  const fs::path dir = ScratchDirectory("earlier");
  for (const auto &[plugin, picture] :
       {std::pair{"trapshade", "v1.0-trapshade-6-julia.png"},
        std::pair{"dimshade-early", "v1.0-dimshade-early-3-rgb.png"}}) {
    const fs::path old = fs::path(ORBITSHADE_TEST_DATA_DIR) / picture;
    const CommandResult r = Orbitshade({"render", Plugin(plugin), "--params", old.string(), "-o",
                                        (dir / picture).string(), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the bit depth and the samples are compared, which leaves the text stored in the new
    // file free to differ from the old one.
    const DecodedPng before = DecodePng(old), after = DecodePng(dir / picture);
    EXPECT_EQ(after.depth, before.depth) << picture;
    EXPECT_TRUE(after.samples == before.samples) << picture;
  }
}

TEST(Command, GalleryOfAFolderOfSomeoneElsesPlugins) {
  const fs::path plugin = DeclaredPlugin("gallery-theirs", "nearshade.json");
  const fs::path folder = plugin.parent_path();
  // The second library has no declarations file beside it, so the gallery must cope with one
  // plug-in that has a preset and one that has none in the same folder.
  fs::copy_file(PluginDirectory() / "fault-none.so", folder / "plain.so", fs::copy_options::overwrite_existing);
  const std::vector<std::string> size = {"--width", "24", "--height", "16", "--supersample", "1", "-q"};
  auto gallery = [&](const std::string &out, std::vector<std::string> more) {
    std::vector<std::string> args = {"gallery", "-o", (folder / out).string(), "--plugin-dir", folder.string()};
    args.insert(args.end(), size.begin(), size.end());
    args.insert(args.end(), more.begin(), more.end());
    const CommandResult r = Orbitshade(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> files;
    for (const auto &entry : fs::directory_iterator(folder / out))
      files.insert(entry.path().filename().string());
    // Returning the names as a set makes the comparisons exact in both directions, with no missing
    // and no extra file, whatever order the directory is read in.
    return files;
  };
  EXPECT_EQ(gallery("all", {}), (std::set<std::string>{"index.html", "nearshade-0.png", "nearshade-1.png",
                                                       "plain-0.png", "plain-1.png"}));
  const std::string index = ReadFile(folder / "all" / "index.html");
  EXPECT_NE(index.find("<code>mean distance from 0, and the nearest approach</code><br>preset nearshade-1: "
                       "the whole set, fire"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("<b>plain, method 1</b>: <code>one</code><br><code>"), std::string::npos)
      << "no preset, no caption: " << index;
  // A method without a preset gets the plain defaults.
  std::vector<std::string> render = {"render", (folder / "plain.so").string(), "-m", "1", "--preset", "none",
                                     "-o", (folder / "plain-1.png").string()};
  // The single render uses the same size and supersampling options as the gallery; otherwise the
  // comparison of samples below would differ for reasons unrelated to presets.
  render.insert(render.end(), size.begin(), size.end());
  ASSERT_EQ(Orbitshade(render).exit_code, 0);
  EXPECT_TRUE(DecodePng(folder / "all" / "plain-1.png").samples == DecodePng(folder / "plain-1.png").samples);
  EXPECT_EQ(gallery("named", {"--plugin", "nearshade"}),
            (std::set<std::string>{"index.html", "nearshade-0.png", "nearshade-1.png"}));
}

TEST(Command, GalleryRendersEveryMethodWithAnIndex) {
  const fs::path dir = ScratchDirectory("gallery");
  const CommandResult r = Orbitshade({"gallery", "-o", dir.string(), "--plugin-dir",
                                      PluginDirectory().string(), "--width", "32", "--height", "24",
                                      "--supersample", "1", "--progress", "never"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No preset picture is flat or mostly NaN; row 0 of each table is "none",
  // flat by definition.
  std::istringstream summaries(r.err);
  int checked = 0;
  for (std::string line; std::getline(summaries, line);) {
    const auto colon = line.find(".png: ");
    if (colon == std::string::npos)
      continue;
    // colon is where ".png: " begins, so adding 4 keeps the extension and drops the colon and what
    // follows. Lines without that text are not picture summaries and were skipped above.
    const fs::path picture = line.substr(0, colon + 4);
    const auto nan_at = line.find(" NaN pixel");
    ASSERT_NE(nan_at, std::string::npos) << line;
    // nan_at points to the space before "NaN", so the search backwards finds the space before the
    // number. In "... 12 NaN pixels" this gives 12. Leaving the plural out of the search text lets
    // it match a single pixel too.
    const int nan = std::stoi(line.substr(line.rfind(' ', nan_at - 1) + 1));
    // The picture has 768 pixels and the division is in integers, so the bound is 76 and at most
    // 75 NaN pixels pass.
    EXPECT_LT(nan, 32 * 24 / 10) << line;
    if (picture.stem().string().ends_with("-0"))
      continue;
    const DecodedPng png = DecodePng(picture);
    std::set<std::vector<std::uint16_t>> colours;
    for (std::size_t i = 0; i < png.samples.size(); i += 3)
      colours.insert({png.samples[i], png.samples[i + 1], png.samples[i + 2]});
    EXPECT_GE(colours.size(), 24u) << picture;
    ++checked;
  }
  // Trapshade contributes 8 methods and the two dimshade plug-ins 6 each, row 0 being left out
  // every time. With the 8 maps and the deep zoom this makes 29, so a picture without a summary
  // line is noticed.
  EXPECT_EQ(checked, 8 + 6 + 6 + 8 + 1); // the methods, the maps and the deep zoom
  int pictures = 0;
  for (const auto &entry : fs::directory_iterator(dir))
    pictures += entry.path().extension() == ".png";
  // The directory is not searched recursively, so the pictures under maps and deep are not in this
  // count. Row 0 is included here, which is why the terms are 9, 7 and 7.
  EXPECT_EQ(pictures, 9 + 7 + 7);
  int maps = 0;
  for (const auto &entry : fs::directory_iterator(dir / "maps"))
    maps += entry.path().extension() == ".png";
  EXPECT_EQ(maps, 8) << "one picture per point map beyond z^2 + c";
  EXPECT_TRUE(fs::is_regular_file(dir / "deep" / "dimshade-2-1e-45.png"));
  const std::string index = ReadFile(dir / "index.html");
  EXPECT_NE(index.find("<img src=\"trapshade-8.png\""), std::string::npos);
  EXPECT_NE(index.find("x*x+y*y &lt; epsilon Hi/Lo"), std::string::npos) << "titles are escaped";
  // The escaped title above could appear next to an unescaped one, so the raw form must be absent
  // from the whole page.
  EXPECT_EQ(index.find("y < epsilon"), std::string::npos);
  EXPECT_NE(index.find("preset trapshade-4: "), std::string::npos);
  // A caption's command renders that very picture.
  for (const std::string picture : {"trapshade-4", "maps/multibrot4"}) {
    const auto img = index.find("<img src=\"" + picture + ".png\"");
    ASSERT_NE(img, std::string::npos) << picture;
    // The offset of 6 steps over "<code>", so the words start with "orbitshade". Searching from
    // the image's position finds the command in that picture's own caption and not in an earlier
    // one.
    const auto start = index.find("<code>orbitshade render ", img) + 6;
    std::istringstream words(index.substr(start, index.find("</code>", start) - start));
    std::vector<std::string> args;
    for (std::string word; words >> word;)
      args.push_back(word);
    ASSERT_GT(args.size(), 3u);
    // The first word is the program's name, which Orbitshade supplies itself. Since the text is
    // split at blanks only, this works for commands whose arguments need no quoting.
    args.erase(args.begin());
    const fs::path again = dir / "again.png";
    args.insert(args.end(), {"-o", again.string(), "-q"});
    const CommandResult rendered = Orbitshade(args);
    ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
    EXPECT_EQ(ReadFile(again), ReadFile(dir / (picture + ".png"))) << picture;
    // And so does the picture itself.
    ASSERT_EQ(Orbitshade({"render", "--params", (dir / (picture + ".png")).string(), "-q", "-o", again.string()})
                  .exit_code,
              0);
    EXPECT_EQ(ReadFile(again), ReadFile(dir / (picture + ".png"))) << picture;
  }
}

} // namespace
} // namespace orbitshade::testing
