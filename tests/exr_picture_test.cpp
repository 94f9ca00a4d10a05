// SPDX-License-Identifier: MIT
// OpenEXR pictures end to end: the command writes one beside a PNG of the
// same description; its colours are the PNG's by the documented rule, its
// raw channels are the outputs the engine computes, and its description
// renders the PNG again. Read back with the OpenEXR library.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfStringAttribute.h>

#include "command.h"
#include "plugins.h"
#include "output/png_io.h"
#include "session/render_context.h"
#include "session/session.h"

namespace orbitshade::testing {
namespace {

namespace fs = std::filesystem;

CommandResult Orbitshade(const std::vector<std::string> &args) { return RunCommand(OrbitshadeCommand(), args); }

struct Exr {
  int width = 0, height = 0;
  std::vector<Imath::half> rgb; // interleaved
  std::vector<float> out_x, out_y, total;
  std::vector<std::uint32_t> iteration;
  std::string params;
  std::vector<std::string> channels;
};

Exr ReadExr(const fs::path &path) {
  Imf::InputFile file(path.c_str());
  const Imath::Box2i box = file.header().dataWindow();
  Exr e;
  e.width = box.max.x - box.min.x + 1;
  e.height = box.max.y - box.min.y + 1;
  const std::size_t n = static_cast<std::size_t>(e.width) * static_cast<std::size_t>(e.height);
  for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c)
    e.channels.push_back(c.name());
  e.rgb.resize(3 * n);
  e.out_x.resize(n), e.out_y.resize(n), e.total.resize(n), e.iteration.resize(n);
  Imf::FrameBuffer frame;
  const std::size_t w = static_cast<std::size_t>(e.width);
  const char *rgb[] = {"R", "G", "B"};
  for (int c = 0; c < 3; ++c)
    frame.insert(rgb[c], Imf::Slice(Imf::HALF, reinterpret_cast<char *>(e.rgb.data() + c), 3 * sizeof(Imath::half),
                                    3 * w * sizeof(Imath::half)));
  for (auto [name, values] : {std::pair{"out_x", &e.out_x}, {"out_y", &e.out_y}, {"total", &e.total}})
    frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(values->data()), sizeof(float), w * sizeof(float)));
  frame.insert("iteration", Imf::Slice(Imf::UINT, reinterpret_cast<char *>(e.iteration.data()),
                                       sizeof(std::uint32_t), w * sizeof(std::uint32_t)));
  file.setFrameBuffer(frame);
  file.readPixels(box.min.y, box.max.y);
  if (const auto *text = file.header().findTypedAttribute<Imf::StringAttribute>(kParamsKeyword))
    e.params = text->value();
  return e;
}

// The rule the picture's colours follow: sRGB decoded to linear light, in
// double, then to float and to half.
Imath::half HalfOf(unsigned v, int depth) {
  const double c = v / (depth == 16 ? 65535.0 : 255.0);
  const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  return Imath::half(static_cast<float>(linear));
}

struct Case {
  const char *name;
  std::vector<std::string> args;
};

TEST(ExrPicture, HoldsThePngsColoursAndTheEnginesOutputs) {
  const std::vector<Case> cases = {
      {"trapshade 8-bit", {"trapshade", "-m", "3"}},
      {"dimshade 16-bit, perturbed", {"dimshade", "-m", "2", "--depth", "16", "--perturbation", "on",
                                      "--center", "-1.768778833", "-0.001738996", "--view-width", "1e-9"}},
  };
  const fs::path dir = ScratchDirectory("exr_picture");
  std::size_t escaped = 0, inside = 0; // of all cases: both kinds of count
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char *more : {"--width", "40", "--height", "28", "--maxiter", "600", "--supersample", "1", "-q"})
      args.push_back(more);
    const fs::path png = dir / "picture.png", exr = dir / "picture.exr", again = dir / "again.png";
    for (const fs::path &out : {png, exr}) {
      std::vector<std::string> to = args;
      to.insert(to.end(), {"-o", out.string()});
      const CommandResult r = Orbitshade(to);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const DecodedPng picture = DecodePng(png);
    const Exr e = ReadExr(exr);
    ASSERT_EQ(e.width, picture.width);
    ASSERT_EQ(e.height, picture.height);
    EXPECT_EQ(e.channels, (std::vector<std::string>{"B", "G", "R", "iteration", "out_x", "out_y", "total"}));
    EXPECT_EQ(e.params, picture.Text(kParamsKeyword));
    std::size_t differ = 0;
    for (std::size_t i = 0; i < picture.samples.size(); ++i)
      differ += e.rgb[i].bits() != HalfOf(picture.samples[i], picture.depth).bits();
    EXPECT_EQ(differ, 0u) << "of " << picture.samples.size() << " values";

    // The outputs of the description the picture carries, as the engine
    // computes them for the Python module.
    const Session session =
        OpenSession({"", {ReadDescriptionFile(exr.string())}, ""}, PluginCatalog({PluginDirectory()}));
    RenderContext context;
    const std::vector<OrbitOutputs> outputs = context.RenderOutputs(session);
    ASSERT_EQ(outputs.size(), e.iteration.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const OrbitOutputs &o = outputs[i];
      wrong += e.out_x[i] != static_cast<float>(o.out_x) || e.out_y[i] != static_cast<float>(o.out_y) ||
               e.total[i] != static_cast<float>(o.total) || e.iteration[i] != static_cast<std::uint32_t>(o.iteration);
      escaped += o.iteration < 600;
      inside += o.iteration == 600;
      EXPECT_TRUE(o.iteration >= 1 && o.iteration <= 600) << o.iteration;
    }
    EXPECT_EQ(wrong, 0u);

    const CommandResult r = Orbitshade({"render", "--params", exr.string(), "-o", again.string(), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(again), ReadFile(png));
  }
  EXPECT_GT(escaped, 0u);
  EXPECT_GT(inside, 0u);
}

// What an OpenEXR picture cannot hold is refused before any work, leaving no file.
TEST(ExrPicture, RefusesWhatItCannotHold) {
  const fs::path dir = ScratchDirectory("exr_refusals");
  const std::string exr = (dir / "x.exr").string();
  const CommandResult made =
      Orbitshade({"render", "trapshade", "--width", "16", "--height", "16", "--supersample", "1", "--tile", "1/2",
                  "-q", "-o", (dir / "piece.png").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string piece = (dir / "piece.png").string();
  const std::vector<Case> cases = {
      {"raw outputs are one orbit's a pixel; give --supersample 1 (it is 3)",
       {"render", "trapshade", "--width", "16", "--height", "16", "--supersample", "3", "-o", exr}},
      {"pieces are PNG files; give a name ending in .png",
       {"render", "trapshade", "--width", "16", "--height", "16", "--supersample", "1", "--tile", "1/2", "-o", exr}},
      {"pieces join into a PNG picture; give a name ending in .png", {"join", piece, "-o", exr}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = Orbitshade(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(exr));
  }
}

// A damaged picture is refused as what it is, at once: a header that
// claims a 2 GB description is not taken at its word (a reader that did
// would fill 2 GB first, then fail at the file's end).
TEST(ExrPicture, DamagedPicturesAreRefused) {
  const fs::path dir = ScratchDirectory("exr_damaged");
  const std::string magic = std::string("\x76\x2f\x31\x01", 4);
  const std::string version = std::string("\x02\0\0\0", 4);
  const std::string huge = std::string("orbitshade-params\0string\0", 25) + std::string("\xf0\xff\xff\x7f", 4) + "abc";
  const struct {
    const char *name;
    std::string bytes;
    const char *says;
  } cases[] = {
      {"magic only", magic, "not a readable OpenEXR picture"},
      {"a description larger than the file", magic + version + huge,
       "not a readable OpenEXR picture: Attribute 'orbitshade-params'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path picture = dir / "damaged.exr";
    std::ofstream(picture, std::ios::binary) << c.bytes;
    const CommandResult r = Orbitshade({"render", "--params", picture.string(), "-o", (dir / "x.png").string()});
    EXPECT_EQ(r.exit_code, 11);
    EXPECT_NE(r.err.find(std::string("damaged.exr: ") + c.says), std::string::npos) << r.err;
  }
}

} // namespace
} // namespace orbitshade::testing
