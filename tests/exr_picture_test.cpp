// SPDX-License-Identifier: MIT
// OpenEXR pictures end to end: the command writes one beside a PNG of the
// same description; its colours are the PNG's by the documented rule, its
// raw channels are the outputs the engine computes, and its description
// renders the PNG again. Read back with the OpenEXR library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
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
  int width = 0, height = 0;                 // of the colours
  int grid_width = 0, grid_height = 0;       // of the outputs
  std::vector<Imath::half> rgb;              // interleaved
  std::vector<float> out_x, out_y, total;
  std::vector<std::uint32_t> iteration;
  std::string params;
  std::vector<std::vector<std::string>> parts; // each part's channels
};

// Whatever part holds them: the colours and the outputs.
Exr ReadExr(const fs::path &path) {
  Imf::MultiPartInputFile file(path.c_str());
  Exr e;
  for (int p = 0; p < file.parts(); ++p) {
    Imf::InputPart part(file, p);
    const Imf::Header &header = part.header();
    const Imath::Box2i box = header.dataWindow();
    const int width = box.max.x - box.min.x + 1, height = box.max.y - box.min.y + 1;
    const std::size_t w = static_cast<std::size_t>(width), n = w * static_cast<std::size_t>(height);
    std::vector<std::string> &names = e.parts.emplace_back();
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c)
      names.push_back(c.name());
    Imf::FrameBuffer frame;
    if (header.channels().findChannel("R") != nullptr) {
      e.width = width, e.height = height;
      e.rgb.resize(3 * n);
      const char *rgb[] = {"R", "G", "B"};
      for (int c = 0; c < 3; ++c)
        frame.insert(rgb[c], Imf::Slice(Imf::HALF, reinterpret_cast<char *>(e.rgb.data() + c),
                                        3 * sizeof(Imath::half), 3 * w * sizeof(Imath::half)));
    }
    if (header.channels().findChannel("out_x") != nullptr) {
      e.grid_width = width, e.grid_height = height;
      e.out_x.resize(n), e.out_y.resize(n), e.total.resize(n), e.iteration.resize(n);
      for (auto [name, values] : {std::pair{"out_x", &e.out_x}, {"out_y", &e.out_y}, {"total", &e.total}})
        frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(values->data()), sizeof(float),
                                      w * sizeof(float)));
      frame.insert("iteration", Imf::Slice(Imf::UINT, reinterpret_cast<char *>(e.iteration.data()),
                                           sizeof(std::uint32_t), w * sizeof(std::uint32_t)));
    }
    part.setFrameBuffer(frame);
    part.readPixels(box.min.y, box.max.y);
    if (p == 0)
      if (const auto *text = header.findTypedAttribute<Imf::StringAttribute>(kParamsKeyword))
        e.params = text->value();
  }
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

struct PictureCase {
  const char *name;
  std::vector<std::string> args;
  int supersample;
};

// A supersampled picture is two parts, its colours at the picture's size
// and every sample's outputs at the sample grid's.
TEST(ExrPicture, HoldsThePngsColoursAndTheEnginesOutputs) {
  const std::vector<PictureCase> cases = {
      {"trapshade 8-bit", {"trapshade", "-m", "3"}, 1},
      {"dimshade 16-bit, perturbed", {"dimshade", "-m", "2", "--depth", "16", "--perturbation", "on",
                                      "--center", "-1.768778833", "-0.001738996", "--view-width", "1e-9"}, 1},
      {"trapshade supersampled 3x3", {"trapshade", "-m", "1"}, 3},
      {"dimshade 16-bit, supersampled 2x2, perturbed", {"dimshade", "-m", "4", "--depth", "16", "--perturbation", "on",
                                      "--center", "-1.768778833", "-0.001738996", "--view-width", "1e-9"}, 2},
  };
  const fs::path dir = ScratchDirectory("exr_picture");
  std::size_t escaped = 0, inside = 0; // of all cases: both kinds of count
  for (const PictureCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string n = std::to_string(c.supersample);
    for (const char *more : {"--width", "40", "--height", "28", "--maxiter", "600", "-q"})
      args.push_back(more);
    args.insert(args.end(), {"--supersample", n});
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
    ASSERT_EQ(e.grid_width, picture.width * c.supersample);
    ASSERT_EQ(e.grid_height, picture.height * c.supersample);
    const std::vector<std::string> outputs_channels = {"iteration", "out_x", "out_y", "total"};
    if (c.supersample == 1)
      EXPECT_EQ(e.parts, (std::vector<std::vector<std::string>>{
                             {"B", "G", "R", "iteration", "out_x", "out_y", "total"}}));
    else
      EXPECT_EQ(e.parts, (std::vector<std::vector<std::string>>{{"B", "G", "R"}, outputs_channels}));
    EXPECT_EQ(e.params, picture.Text(kParamsKeyword));
    std::size_t differ = 0;
    for (std::size_t i = 0; i < picture.samples.size(); ++i)
      differ += e.rgb[i].bits() != HalfOf(picture.samples[i], picture.depth).bits();
    EXPECT_EQ(differ, 0u) << "of " << picture.samples.size() << " values";

    // The outputs of the description the picture carries: as the engine
    // delivers them, pixel by pixel and each pixel's rows of samples, and
    // as the Python module gets them.
    const Session session =
        OpenSession({"", {ReadDescriptionFile(exr.string())}, ""}, PluginCatalog({PluginDirectory()}));
    RenderContext context;
    const Scene &scene = session.parameters.scene;
    const PreparedRender prepared =
        PrepareRender(context.Pool(scene.view.pixels_high), session.plugin.entry.path, scene);
    const std::vector<OrbitOutputs> engine =
        RenderSamples(context.Pool(0), prepared, {0, 0, scene.view.pixels_wide, scene.view.pixels_high});
    const std::vector<OrbitOutputs> grid = context.RenderOutputs(session);
    ASSERT_EQ(engine.size(), e.iteration.size());
    ASSERT_EQ(grid.size(), e.iteration.size());
    const std::size_t s = static_cast<std::size_t>(c.supersample), w = static_cast<std::size_t>(picture.width);
    std::size_t wrong = 0, unlike_grid = 0;
    for (std::size_t gy = 0; gy < static_cast<std::size_t>(e.grid_height); ++gy)
      for (std::size_t gx = 0; gx < static_cast<std::size_t>(e.grid_width); ++gx) {
        const std::size_t x = gx / s, sx = gx % s, y = gy / s, sy = gy % s;
        const OrbitOutputs &o = engine[((y * w + x) * s + sy) * s + sx];
        const std::size_t i = gy * static_cast<std::size_t>(e.grid_width) + gx;
        wrong += e.out_x[i] != static_cast<float>(o.out_x) || e.out_y[i] != static_cast<float>(o.out_y) ||
                 e.total[i] != static_cast<float>(o.total) ||
                 e.iteration[i] != static_cast<std::uint32_t>(o.iteration);
        unlike_grid += std::memcmp(&grid[i], &o, sizeof o) != 0;
        escaped += o.iteration < 600;
        inside += o.iteration == 600;
        EXPECT_TRUE(o.iteration >= 1 && o.iteration <= 600) << o.iteration;
      }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unlike_grid, 0u);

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
