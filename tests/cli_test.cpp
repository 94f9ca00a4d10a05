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
#include "point_maps.h"

namespace orbitshade::testing {
namespace {

namespace fs = std::filesystem;

std::string Plugin(const std::string &name) { return PluginPath(name).string(); }

CommandResult Orbitshade(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  return RunCommand(OrbitshadeCommand(), args, env);
}

// A small render of `plugin` into `out`, with further options.
CommandResult Render(const std::string &plugin, const fs::path &out, std::vector<std::string> more) {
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
  ASSERT_EQ(all.size(), 8u);
  EXPECT_NE(all[0].find("Total 7"), std::string::npos);
  EXPECT_NE(all[1].find("0  \"none \"  note \" \""), std::string::npos) << all[1];
  EXPECT_NE(all[7].find("6  \"iterations dimension, dFDx, dFDy \"  note \"\""), std::string::npos)
      << all[7];
}

TEST(Command, PicturesAreIdenticalForAnyNumberOfWorkers) {
  const fs::path dir = ScratchDirectory("workers");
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
  std::vector<std::vector<std::string>> events; // begin, step, finish lines as fields
};

double Hex(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

TEST(Command, DrivesThePluginByTheCallingProtocol) {
  const fs::path dir = ScratchDirectory("protocol");
  const fs::path log = dir / "calls.log";
  const int width = 12, height = 8, maxiter = 40;
  const CommandResult r = Orbitshade(
      {"render", Plugin("recorder"), "-o", (dir / "p.png").string(), "--width",
       std::to_string(width), "--height", std::to_string(height), "--maxiter",
       std::to_string(maxiter), "--range", "0", "50", "-j", "3", "--epsilon", "0.3",
       "--est-scale", "1.5", "--center", "-0.5", "0.1", "--view-width", "2.5", "-q"},
      {"ORBITSHADE_RECORDER_LOG=" + log.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;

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
      EXPECT_TRUE(records[key].events.empty()) << "bind after the first orbit";
      ++records[key].binds;
    } else {
      records[key].events.push_back(f);
    }
  }
  EXPECT_EQ(records_of_instance.size(), 3u) << "one private instance per worker";
  for (const auto &[instance, recs] : records_of_instance)
    EXPECT_EQ(recs.size(), 1u) << "one record per instance";

  int orbits = 0;
  for (const auto &[key, rec] : records) {
    EXPECT_EQ(rec.binds, 1) << key;
    std::size_t i = 0;
    while (i < rec.events.size()) {
      ASSERT_EQ(rec.events[i][0], "begin") << key;
      EXPECT_EQ(Hex(rec.events[i][5]), 0.3) << "epsilon in place before begin";
      EXPECT_EQ(Hex(rec.events[i][6]), 1.5) << "est_scale in place";
      const double seed_x = Hex(rec.events[i][3]), seed_y = Hex(rec.events[i][4]);
      ++i;
      int n = 0;
      double zx = 0, zy = 0;
      for (; i < rec.events.size() && rec.events[i][0] == "step"; ++i, ++n) {
        ASSERT_EQ(std::stoi(rec.events[i][3]), n) << "iterations count from 0";
        maps::Quadratic::Iterate(zx, zy, seed_x, seed_y);
        EXPECT_EQ(Hex(rec.events[i][4]), zx) << "the Mandelbrot orbit of the pixel";
        EXPECT_EQ(Hex(rec.events[i][5]), zy);
      }
      ASSERT_LT(i, rec.events.size());
      ASSERT_EQ(rec.events[i][0], "finish");
      EXPECT_EQ(std::stoi(rec.events[i][3]), n) << "the finish sees the iteration count";
      EXPECT_TRUE(n == maxiter || maps::Escaped(zx, zy, 4.0)) << "an orbit stops when it escapes";
      ++i;
      ++orbits;
    }
  }
  EXPECT_EQ(orbits, width * height) << "one orbit per pixel with a fixed range";
}

TEST(Command, PicturesCarryTheirParametersAndRenderAgainFromThem) {
  const fs::path dir = ScratchDirectory("reproduce");
  {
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
  EXPECT_NE(params.find("center=[-0.743643887037151,0.13182590420533]"), std::string::npos) << params;
  EXPECT_NE(params.find("palette=\"inline:00ff00,01fe07,"), std::string::npos) << "inline palette";
  EXPECT_NE(a.Text("Title").find("x*x+y*y < epsilon Hi/Lo"), std::string::npos);

  r = Orbitshade({"render", Plugin("trapshade"), "--params", first.string(), "-o", second.string(), "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const DecodedPng b = DecodePng(second);
  EXPECT_EQ(b.samples, a.samples);
  EXPECT_EQ(b.depth, 16);

  // The command line overrides what the picture says.
  r = Orbitshade({"render", Plugin("trapshade"), "--params", first.string(), "-o",
                  second.string(), "--width", "20", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DecodePng(second).width, 20);
}

TEST(Command, APictureNamesItsPluginButNeverAPathOrTheOutput) {
  const fs::path dir = ScratchDirectory("untrusted");
  const fs::path first = dir / "first.png";
  ASSERT_EQ(Render("trapshade", first, {}).exit_code, 0);
  const std::string params = DecodePng(first).Text("orbitshade-params");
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
  EXPECT_NE(r.err.find("method table"), std::string::npos) << r.err;
  // A re-render never replaces the picture it reads its parameters from.
  r = Orbitshade({"render", Plugin("trapshade"), "--params", first.string(), "-o", first.string()});
  EXPECT_EQ(r.exit_code, 10) << r.err;
  EXPECT_NE(r.err.find("parameter file itself"), std::string::npos) << r.err;
}

TEST(Command, DumpedParametersReadBackUnchanged) {
  const fs::path dir = ScratchDirectory("dump");
  CommandResult r = Orbitshade({"render", Plugin("dimshade"), "--dump-params", "-m", "4", "--map",
                                "julia", "--julia", "-0.4", "0.6", "--range", "-1", "1", "--seed",
                                "fixed", "--seed-point", "0.1", "1e-300"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  { std::ofstream(dir / "view.toml") << r.out; }
  const CommandResult again = Orbitshade({"render", "--params", (dir / "view.toml").string(), "--dump-params"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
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
  for (std::size_t i = 0; i < png.samples.size(); i += 3) {
    nan += png.samples[i] == 0 && png.samples[i + 1] == 255 && png.samples[i + 2] == 0;
    inf += png.samples[i] == 0 && png.samples[i + 1] == 0 && png.samples[i + 2] == 255;
  }
  EXPECT_GT(nan, 0);
  EXPECT_GT(inf, 0);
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
    const DecodedPng before = DecodePng(old), after = DecodePng(dir / picture);
    EXPECT_EQ(after.depth, before.depth) << picture;
    EXPECT_TRUE(after.samples == before.samples) << picture;
  }
}

TEST(Command, GalleryRendersEveryMethodWithAnIndex) {
  const fs::path dir = ScratchDirectory("gallery");
  const CommandResult r = Orbitshade({"gallery", "-o", dir.string(), "--plugin-dir",
                                      PluginDirectory().string(), "--width", "32", "--height", "24",
                                      "--supersample", "1", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int pictures = 0;
  for (const auto &entry : fs::directory_iterator(dir))
    pictures += entry.path().extension() == ".png";
  EXPECT_EQ(pictures, 9 + 7 + 7);
  int maps = 0;
  for (const auto &entry : fs::directory_iterator(dir / "maps"))
    maps += entry.path().extension() == ".png";
  EXPECT_EQ(maps, 8) << "one picture per point map beyond z^2 + c";
  const std::string index = ReadFile(dir / "index.html");
  EXPECT_NE(index.find("<img src=\"trapshade-8.png\""), std::string::npos);
  EXPECT_NE(index.find("x*x+y*y &lt; epsilon Hi/Lo"), std::string::npos) << "titles are escaped";
  EXPECT_EQ(index.find("y < epsilon"), std::string::npos);
}

} // namespace
} // namespace orbitshade::testing
