// SPDX-License-Identifier: MIT
// The explorer's API against a real server on loopback: every endpoint,
// requests it must refuse, tiles that join into the picture the render
// library makes, and saved pictures equal to the render command's files.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <csignal>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "output/colour_plan.h"
#include "output/png_sink.h"
#include "command.h"
#include "engine/orbit_trace.h"
#include "plugin_open.h"
#include "one_pixel.h"
#include "session/picture.h"
#include "session/render_context.h"
#include "serve_fixture.h"
#include "tile_request.h"

namespace orbitshade {
namespace {

namespace fs = std::filesystem;
using testing::LiveServer;

LiveServer &Live() {
  static LiveServer *live = new LiveServer();
  return *live;
}

const std::string kView = "plugin=trapshade&method=6&maxiter=120&center=-0.7,0.1&view-width=2.8";
// A boundary point to 40 digits, at a width doubles resolve nowhere near it.
const std::string kDeepCentre = "-0.2281554936539618192145720140991260067374,1.1151425080399373597457646363150140681888";
const std::string kDeepView = "plugin=trapshade&method=1&maxiter=400&view-width=1e-30&center=" + kDeepCentre;

testing::DecodedPng Decode(const std::string &png, const std::string &name) {
  const fs::path file = testing::ScratchDirectory("serve-api") / name;
  std::ofstream(file, std::ios::binary) << png;
  return testing::DecodePng(file);
}

TEST(ServeApi, EveryEndpointAnswers) {
  httplib::Client client = Live().Client();
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string contains;
  } cases[] = {
      {"/", 200, "text/html", "explorer.js"},
      {"/explorer.js", 200, "text/javascript", "createTile"},
      {"/explorer.css", 200, "text/css", "#map"},
      {"/leaflet/leaflet.js", 200, "text/javascript", "Leaflet"},
      {"/leaflet/leaflet.css", 200, "text/css", ".leaflet"},
      {"/api/plugins", 200, "application/json", "\"preset\":{\"name\":"},
      {"/api/plugins", 200, "application/json", "\"deep\":{\"maps\":[\"mandelbrot\",\"julia\",\"burning-ship\",\"burning-ship-julia\",\"tricorn\",\"tricorn-julia\",\"multibrot\",\"multibrot-julia\"]"},
      {"/api/plugins", 200, "application/json", "\"min_width\":\"1e-9900\""},
      // Below a double's range, with the width as given.
      {"/api/tile/2/1/1.png?plugin=trapshade&method=1&maxiter=100&center=0,1&view-width=1e-400&range=0,1",
       200, "image/png", "PNG"},
      {"/api/command?plugin=trapshade&center=0,1&view-width=2.5e-1000", 200, "application/json",
       "--view-width 2.5e-1000"},
      {"/api/range?" + kView, 200, "application/json", "\"range\":["},
      {"/api/range?" + kView + "&level=3&window=100,200,900,700", 200, "application/json", "\"maxiter\":120,"},
      {"/api/orbit?" + kView + "&point=-0.75,0.1", 200, "application/json", "{\"points\":[[-0.75,0.1],"},
      {"/api/plugins", 200, "application/json", "\"name\":\"trapshade\",\"reads\":[\"epsilon\",\"seed\",\"seed-point\"]"},
      {"/api/command?" + kView, 200, "application/json", "orbitshade render trapshade -m 6 --center -0.7 0.1"},
      {"/api/tile/0/0/0.png?" + kView, 200, "image/png", "PNG"},
      {"/api/picture.png?" + kView + "&width=40&height=30", 200, "image/png", "orbitshade-params"},
      {"/index.html", 404, "application/json", "error"},
      {"/api/nothing", 404, "application/json", "error"},
      {"/api/tile/1/2.png?" + kView, 404, "application/json", "error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << res->get_header_value("Content-Type");
    EXPECT_NE(res->body.find(c.contains), std::string::npos);
  }
  // Whose a tile is and how soon it is wanted change neither its picture
  // nor its place in the cache.
  const serve::ServerStats before = Live().server().Stats();
  const auto own = client.Get("/api/tile/0/0/0.png?" + kView + "&client=page-1&order=181");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, client.Get("/api/tile/0/0/0.png?" + kView)->body);
  EXPECT_EQ(Live().server().Stats().tiles_rendered, before.tiles_rendered);
  // Every method of every plug-in, with its own title.
  const std::string plugins = client.Get("/api/plugins")->body;
  for (const PluginEntry &entry : LiveServer::Options().plugins)
    for (const MethodInfo &m : entry.methods)
      EXPECT_NE(plugins.find(m.title), std::string::npos) << m.title;
}

// The page's lists are the parameter table's choices.
TEST(ServeApi, ThePagesChoicesAreTheParameterTables) {
  const nlohmann::json plugins = nlohmann::json::parse(Live().Client().Get("/api/plugins")->body);
  std::vector<std::string> keys;
  for (const auto &[key, names] : plugins.at("choices").items()) {
    keys.push_back(key);
    EXPECT_EQ(names.get<std::vector<std::string>>(), FindParameter(key)->choices()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"channel", "map", "palette", "scale", "seed"}));
}

TEST(ServeApi, APluginsDeclarationsReachThePage) {
  const fs::path dir = testing::ScratchDirectory("serve-declared");
  fs::copy_file(testing::PluginDirectory() / "nearshade.so", dir / "nearshade.so", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(ORBITSHADE_TEST_FIXTURES_DIR) / "declarations" / "nearshade.json",
                dir / "nearshade.json", fs::copy_options::overwrite_existing);
  serve::ServerOptions options = LiveServer::Options();
  options.plugins = ListPlugins({dir});
  ASSERT_EQ(options.plugins.size(), 1u);
  LiveServer live(std::move(options));
  const std::string plugins = live.Client().Get("/api/plugins")->body;
  for (const char *part :
       {"{\"name\":\"nearshade\",\"reads\":[],", // the panel hides every input
        "{\"index\":1,\"title\":\"mean distance from 0, and the nearest approach\","
        "\"note\":\" \",\"reads\":[],\"inputs\":{},\"preset\":{\"name\":\"nearshade-1\",",
        "\"palette\":\"fire\"",
        // Row 0 declares nothing: its table's title, and no preset.
        "{\"index\":0,\"title\":\"none \",\"note\":\" \",\"reads\":[],\"inputs\":{},\"preset\":null}"})
    EXPECT_NE(plugins.find(part), std::string::npos) << part << " in " << plugins;
}

TEST(ServeApi, BadRequestsAreRefusedWithAMessage) {
  httplib::Client client = Live().Client();
  const std::string tile = "/api/tile/0/0/0.png?";
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {tile + "method=1", 400},                                   // no plug-in
      {tile + "plugin=nothing", 400},                             // not listed
      {tile + "plugin=../bin/trapshade", 400},                    // a path, never followed
      {tile + "plugin=" + testing::PluginPath("trapshade").string(), 400},
      {tile + "plugin=recorder", 400},                            // in the folder but not offered
      {tile + "plugin=trapshade&method=9", 400},
      {tile + "plugin=trapshade&method=-1", 400},
      {tile + "plugin=trapshade&method=one", 400},
      {tile + "plugin=trapshade&method=1&method=2", 400},
      {tile + "plugin=trapshade&maxiter=0", 400},
      {tile + "plugin=trapshade&maxiter=2001", 400},              // above --max-iter
      {tile + "plugin=trapshade&supersample=4", 400},             // above the limit
      {tile + "plugin=trapshade&bailout=-2", 400},
      {tile + "plugin=trapshade&bailout=1e308", 400},             // its square is no number: nothing escapes
      {tile + "plugin=trapshade&epsilon=-1", 400},                // an empty trap band
      {tile + "plugin=trapshade&epsilon=0", 400},
      {tile + "plugin=trapshade&epsilon=nan", 400},
      {tile + "plugin=trapshade&center=1", 400},
      {tile + "plugin=trapshade&center=1,2,3", 400},
      {tile + "plugin=trapshade&center=inf,0", 400},
      {tile + "plugin=trapshade&view-width=0", 400},
      {tile + "plugin=trapshade&view-width=1e-9901", 400},         // narrower than the reach
      {tile + "plugin=trapshade&range=2,1", 400},
      {tile + "plugin=trapshade&map=nowhere", 400},
      {tile + "plugin=trapshade&palette=/etc/passwd", 400},       // no file is ever read
      {tile + "plugin=trapshade&palette=inline:zzzzzz", 400},
      {tile + "plugin=trapshade&threads=2", 400},                 // how the server runs is its own
      {tile + "plugin=trapshade&output=/tmp/x.png", 400},
      {tile + "plugin=trapshade&colour=red", 400},
      {tile + "plugin=trapshade&order=near", 400},                // a distance is a number
      {tile + "plugin=trapshade&order=inf", 400},
      {tile + "plugin=trapshade&client=a&client=b", 400},
      {"/api/picture.png?plugin=trapshade&client=a", 400},         // a picture is no viewer's
      // Past what doubles resolve with perturbation off; a switch set false
      // is off.
      {tile + "plugin=trapshade&map=burning-ship&view-width=1e-20&perturbation=off&allow-imprecise=false", 400},
      {"/api/tile/10/0/0.png?plugin=trapshade", 400},              // deeper than any level
      {"/api/tile/1/2/0.png?plugin=trapshade", 400},
      {"/api/tile/1/0/-1.png?plugin=trapshade", 400},
      {"/api/tile/a/0/0.png?plugin=trapshade", 400},
      {tile + "plugin=trapshade&crop=0,0,257,10", 400},            // beyond the tile
      {tile + "plugin=trapshade&crop=5,0,5,10", 400},              // no pixel
      {tile + "plugin=trapshade&crop=0,0,10", 400},
      {tile + "plugin=trapshade&pass=3", 400},                     // passes double the resolution
      {tile + "plugin=trapshade&pass=16", 400},
      {tile + "plugin=trapshade&pass=8&pass=4", 400},
      {"/api/range?plugin=trapshade&width=0", 400},
      {"/api/picture.png?plugin=trapshade&width=2048&height=1024", 413}, // above the largest picture
      {"/api/picture.png?plugin=trapshade&width=200000&height=1", 400},
      {"/api/command?plugin=trapshade&seed=sometimes", 400},
      {"/api/range?plugin=trapshade&level=2", 400},                         // a level without a window
      {"/api/range?plugin=trapshade&level=12&window=0,0,10,10", 400},
      {"/api/range?plugin=trapshade&level=2&window=0,0,10", 400},
      {"/api/range?plugin=trapshade&level=2&window=2000,0,2100,10", 400}, // outside the level
      {"/api/orbit?plugin=trapshade", 400},                                // no point
      {"/api/orbit?plugin=trapshade&point=1", 400},
      {"/api/orbit?plugin=trapshade&point=1,x", 400},
      {"/api/orbit?plugin=trapshade&point=1e99999,0", 400},                // as the centre is
      {"/api/orbit?plugin=trapshade&point=0,-1e400000", 400},
      {"/api/orbit?plugin=trapshade&point=0,0&level=10", 400},
      {"/api/orbit?plugin=trapshade&point=0,0&maxiter=auto&maxiter=3", 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body.rfind("{\"error\":\"", 0), 0u) << res->body;
  }
}

TEST(ServeApi, MessagesHoldWhatTheQueryGaveWhole) {
  httplib::Client client = Live().Client();
  const auto res = client.Get("/api/command?plugin=trap%00shade");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body.rfind("{\"error\":\"plugin: 'trap\\\\0shade' is not one of ", 0), 0u) << res->body;
  // Bytes that are not UTF-8 reach the message as U+FFFD: the answer stays JSON.
  const auto odd = client.Get("/api/command?plugin=trap%FFshade");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 400);
  EXPECT_EQ(nlohmann::json::parse(odd->body).at("error").get<std::string>().rfind("plugin: 'trap\xEF\xBF\xBDshade'", 0),
            0u)
      << odd->body;
}

// A query's items as the server has them; `text` is not encoded.
serve::Query QueryOf(const std::string &text) {
  serve::Query q;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, '&');)
    q.emplace(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
  return q;
}

// The level-z picture of a view rendered whole by the library, with the
// colour plan a tile request gets.
std::vector<std::uint16_t> LibraryLevel(const std::string &query, int z, bool fixed_range) {
  const serve::ServerOptions options = LiveServer::Options();
  const serve::ViewRequest view =
      serve::ParseViewQuery(QueryOf(query), PluginCatalog::Listed(options.plugins), options.limits);
  EnginePool pool(3);
  const fs::path &plugin = view.session.plugin.entry.path;
  const Scene level0 = serve::LevelScene(view.session.parameters.scene, 0);
  const Scene scene = serve::LevelScene(view.session.parameters.scene, z);
  const ColourPlan plan = fixed_range ? ColourPlan(scene, FixedScales(scene, *scene.colour.range))
                                      : *PlanColours(pool, plugin, level0);
  MemorySink sink(PixelFormat::kRgb8, scene.view.pixels_wide, scene.view.pixels_high);
  pool.Run({plugin, &scene, {0, 0, scene.view.pixels_wide, scene.view.pixels_high}, PixelFormat::kRgb8, &plan},
           sink);
  return {sink.bytes().begin(), sink.bytes().end()};
}

TEST(ServeApi, TilesJoinIntoTheLibrarysPicture) {
  httplib::Client client = Live().Client();
  const std::pair<std::string, bool> views[] = {
      {kView + "&range=0.1,2.5", true},
      {kView + "&map=julia&julia=-0.8,0.156", false},
      {kDeepView, false}, // perturbed, from a reference orbit at the exact centre
  };
  for (const auto &[query, fixed] : views) {
    SCOPED_TRACE(query);
    constexpr int z = 1, side = serve::kTileSize << z;
    std::vector<std::uint16_t> joined(static_cast<std::size_t>(side) * side * 3);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        const auto res = client.Get("/api/tile/1/" + std::to_string(x) + "/" + std::to_string(y) + ".png?" + query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const testing::DecodedPng tile = Decode(res->body, "tile.png");
        ASSERT_EQ(tile.width, serve::kTileSize);
        ASSERT_EQ(tile.height, serve::kTileSize);
        for (int row = 0; row < serve::kTileSize; ++row)
          std::copy_n(tile.samples.begin() + row * serve::kTileSize * 3, serve::kTileSize * 3,
                      joined.begin() + ((y * serve::kTileSize + row) * side + x * serve::kTileSize) * 3);
      }
    const std::vector<std::uint16_t> whole = LibraryLevel(query, z, fixed);
    EXPECT_TRUE(joined == whole);
    EXPECT_GT(std::set<std::uint16_t>(whole.begin(), whole.end()).size(), 20u) << "a flat picture";
  }
}

// A tile's PNG as a full render of its rectangle gives it, in a pool of its
// own without any cache: the bytes a tile had before samples were kept; and
// the iterations it took.
std::pair<std::string, std::uint64_t> FullRenderTile(const std::string &tile_path, const std::string &query) {
  const serve::ServerOptions options = LiveServer::Options();
  const serve::TileRequest tile =
      serve::ParseTileRequest(tile_path, QueryOf(query), PluginCatalog::Listed(options.plugins), options.limits);
  const Scene &scene = tile.view.session.parameters.scene;
  EnginePool pool(2);
  RenderOptions render;
  render.auto_maxiter_cap = options.limits.max_iter;
  const PreparedRender prepared = PrepareRender(pool, tile.view.session.plugin.entry.path, scene, render, &tile.level0);
  PngBufferSink sink(tile.rect.width, tile.rect.height, scene.depth, {});
  const RenderSummary summary = RenderPrepared(pool, prepared, tile.rect, sink, render);
  return {sink.Finish(), summary.picture_samples == 0 ? 0 : summary.iterations - prepared.preview.iterations};
}

// Tiles from samples, rendered, kept and coloured again, or cropped to what
// a screen shows and completed later, have the bytes of a full render, and
// no sample runs twice: new colours run no orbit, and the parts of a tile
// together run the orbits the whole tile does. Plain, perturbed and
// wide-difference views; 1x1 and 2x2; 8 and 16 bits; the rgb channel and
// equalize; a fixed range and the level's preview.
TEST(ServeApi, TilesFromKeptSamplesAreAFullRendersBytes) {
  httplib::Client client = Live().Client();
  struct Step {
    std::string settings; // colours, a crop, or a coarser pass
    bool runs;            // orbits, or colours from kept samples alone
    bool whole = false;   // a pass the tile answers, its part kept whole
  };
  struct Case {
    const char *name;
    std::string view;
    std::string tile;
    std::vector<Step> steps;
  } cases[] = {
      // Each view the test program's only: its first tile is rendered.
      {"plain 1x1, new palette", kView + "&supersample=1&range=0.1,2.5", "1/0/1.png",
       {{"palette=fire", true}, {"palette=ocean&cycles=3", false}}},
      {"plain 2x2, 8 to 16 bits, rgb", kView + "&supersample=2&bailout=3&range=0.1,2.5", "1/1/0.png",
       {{"depth=8", true}, {"depth=16&channel=rgb", false}}},
      {"plain 2x2, equalize from the preview",
       "plugin=trapshade&method=6&maxiter=auto&center=-0.7,0.1&view-width=2.8&supersample=2", "1/1/1.png",
       {{"scale=linear", true}, {"scale=equalize&palette=inline:000000,ff8000,ffffff", false}}},
      {"plain 2x2, cropped, then panned, then new colours", kView + "&supersample=2&bailout=4&range=0.1,2.5",
       "2/1/2.png",
       {{"crop=0,0,100,256", true},
        {"crop=40,30,200,200", true},
        {"crop=0,0,256,256", true},
        {"palette=ocean&depth=16", false},
        {"crop=10,10,20,20&channel=rgb", false}}},
      {"perturbed 2x2, new channel", kDeepView + "&supersample=2&range=0,2", "2/1/2.png",
       {{"channel=total", true}, {"channel=out_x&depth=16", false}}},
      {"perturbed 1x1, cropped, rgb from the preview", kDeepView + "&supersample=1", "1/0/0.png",
       {{"crop=0,128,256,256", true}, {"channel=rgb&scale=equalize", true}}},
      {"wide differences 2x2, cropped", "plugin=trapshade&method=1&maxiter=101&center=0,1&view-width=1e-400&supersample=2",
       "2/1/1.png",
       {{"range=0,1&crop=200,0,256,256", true}, {"range=0.2,0.9&palette=ocean&depth=16", true},
        {"range=0,1", false}}},
      // Passes, coarse to fine, then the tile from the samples they kept.
      {"plain 1x1, passes", kView + "&supersample=1&bailout=5&range=0.1,2.5", "2/2/1.png",
       {{"pass=8", true}, {"pass=4", true}, {"pass=4&palette=fire", false}, {"pass=2", true}, {"", true},
        {"palette=ocean", false}}},
      {"plain 2x2, passes, one sample a pixel first", kView + "&supersample=2&bailout=5&range=0.1,2.5", "2/2/1.png",
       {{"pass=8", true}, {"pass=2", true}, {"pass=1&depth=16", true}, {"channel=rgb", true},
        {"depth=16", false}}},
      {"perturbed 2x2, passes of a crop, then panned", kDeepView + "&supersample=2&range=0,2", "2/2/1.png",
       {{"pass=8&crop=3,0,100,256", true}, {"pass=4&crop=3,0,100,256", true}, {"pass=1&crop=0,50,140,256", true},
        {"crop=0,50,140,256", true}, {"", true}, {"channel=out_x", false}}},
      // A pass over a part of what is kept brings all of it along.
      {"wide differences 1x1, passes", "plugin=trapshade&method=1&maxiter=101&center=0,1&view-width=1e-400&supersample=1&range=0,1",
       "2/2/2.png", {{"pass=8", true}, {"pass=2&crop=0,0,128,256", true}, {"crop=0,0,128,256", true}, {"", false}}},
      // A pass of a part kept whole is that part's tile: the pass's blocks
      // would reach beyond the crop into samples never shown.
      {"plain 1x1, a crop whole, then a pass of it", kView + "&supersample=1&bailout=6&range=0.1,2.5", "2/2/1.png",
       {{"crop=5,3,250,251", true}, {"pass=8&crop=5,3,250,251&palette=fire", false, true}, {"", true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t iterations = 0;
    for (const Step &step : c.steps) {
      SCOPED_TRACE(step.settings);
      const std::string query = c.view + "&" + step.settings;
      const auto res = client.Get("/api/tile/" + c.tile + "?" + query);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      const std::uint64_t ran = std::stoull(res->get_header_value("X-Tile-Iterations"));
      EXPECT_EQ(ran != 0, step.runs) << ran;
      iterations += ran;
      const auto keys = QueryOf(query);
      const auto pass = keys.find("pass");
      if (pass == keys.end() || step.whole) {
        EXPECT_EQ(res->get_header_value("X-Tile-Pass"), "tile");
        std::string plain = query;
        if (step.whole)
          plain.erase(plain.find("&pass="), 6 + pass->second.size());
        EXPECT_TRUE(res->body == FullRenderTile(c.tile, plain).first);
        continue;
      }
      // One pixel of a pass's picture for each block it stands for, over
      // the blocks the part meets.
      const int step_side = std::stoi(pass->second);
      EXPECT_EQ(res->get_header_value("X-Tile-Pass"), pass->second);
      std::string plain = query;
      plain.erase(plain.find("&pass="), 6 + pass->second.size());
      const auto [whole, ignored] = FullRenderTile(c.tile, plain);
      const testing::DecodedPng picture = Decode(res->body, "pass.png"), full = Decode(whole, "full.png");
      const auto crop = keys.find("crop");
      int x0 = 0, y0 = 0, x1 = serve::kTileSize, y1 = serve::kTileSize;
      if (crop != keys.end())
        std::sscanf(crop->second.c_str(), "%d,%d,%d,%d", &x0, &y0, &x1, &y1);
      ASSERT_EQ(picture.width, (x1 + step_side - 1) / step_side - x0 / step_side);
      ASSERT_EQ(picture.height, (y1 + step_side - 1) / step_side - y0 / step_side);
      // At one sample a pixel the pass's pixels are the tile's own.
      if (c.view.find("supersample=1") == std::string::npos)
        continue;
      int differing = 0;
      for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
          const int fx = (x0 / step_side + x) * step_side - x0, fy = (y0 / step_side + y) * step_side - y0;
          if (fx < 0 || fy < 0) // a block's pixel outside the crop, which the full render has not
            continue;
          for (int k = 0; k < 3; ++k)
            differing += picture.samples[static_cast<std::size_t>((y * picture.width + x) * 3 + k)] !=
                         full.samples[static_cast<std::size_t>((fy * full.width + fx) * 3 + k)];
        }
      EXPECT_EQ(differing, 0);
    }
    EXPECT_EQ(iterations, FullRenderTile(c.tile, c.view).second)
        << "samples ran twice, or some never ran";
  }
  const serve::ServerStats stats = Live().server().Stats();
  EXPECT_GE(stats.tiles_recoloured, std::size(cases));
  EXPECT_LE(stats.samples_bytes, LiveServer::Options().samples_bytes);
}

// A zoom in paints at once: a tile at half the supersampling is coloured
// from the 2 x 2 samples kept of the level before, which are its samples,
// bit for bit; where they are not kept there is nothing (204).
TEST(ServeApi, AZoomInPaintsAtOnceFromTheLevelBeforesSamples) {
  httplib::Client client = Live().Client();
  const std::string view = "plugin=trapshade&method=6&maxiter=170&center=-0.7,0.1&view-width=2.8&range=0.1,2.5";
  const auto before = client.Get("/api/tile/1/0/1.png?" + view + "&supersample=2&crop=0,100,256,256");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;
  const std::pair<std::string, std::string> passes[] = {{"2/1/3.png", ""}, {"2/0/2.png", "&crop=0,200,256,256"},
                                                        {"2/1/2.png", "&crop=10,211,129,256&palette=ocean"}};
  for (const auto &[tile, more] : passes) {
    SCOPED_TRACE(tile + more);
    const auto res = client.Get("/api/tile/" + tile + "?" + view + "&supersample=2&pass=kept" + more);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("X-Tile-Iterations"), "0");
    EXPECT_TRUE(res->body == FullRenderTile(tile, view + "&supersample=1" + more).first);
  }
  // Above the kept crop, and a level whose level before has nothing kept.
  for (const std::string &missing : {"2/1/2.png?" + view + "&supersample=2&pass=kept",
                                     "3/2/6.png?" + view + "&supersample=2&pass=kept"}) {
    const auto res = client.Get("/api/tile/" + missing);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204) << missing;
  }
}

// A recolour is answered only from what is kept: the tile in new colours,
// a full render's bytes, or nothing (204) where its samples are not kept,
// never a render behind the viewer's new picture.
TEST(ServeApi, ARecolourRunsNoOrbit) {
  httplib::Client client = Live().Client();
  const std::string view = "plugin=trapshade&method=6&maxiter=133&center=-0.7,0.1&view-width=2.8&range=0.1,2.5";
  const auto nothing = client.Get("/api/tile/1/1/1.png?" + view + "&recolour=1");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 204) << "nothing kept yet";
  const auto first = client.Get("/api/tile/1/1/1.png?" + view + "&crop=0,0,256,128");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::pair<std::string, int> asked[] = {
      {"&crop=0,0,256,128&palette=ocean&recolour=1", 200}, // kept
      {"&palette=fire&recolour=1", 204},                   // half of it kept
      {"&crop=0,0,256,128&recolour=2", 400},
      {"&crop=0,0,256,128&pass=kept&recolour=1", 400},
  };
  for (const auto &[more, status] : asked) {
    SCOPED_TRACE(more);
    const auto res = client.Get("/api/tile/1/1/1.png?" + view + more);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, status) << res->body;
    if (status != 200)
      continue;
    EXPECT_EQ(res->get_header_value("X-Tile-Iterations"), "0");
    EXPECT_TRUE(res->body == FullRenderTile("1/1/1.png", view + more).first);
  }
}

// Off unless asked for: an idle server with --prefetch renders the four
// tiles of the next level in under the tile its viewer asked nearest the
// screen's centre, so that a zoom in there finds their samples kept and
// runs no orbit; without it, nothing is rendered that was not asked.
TEST(ServeApi, AnIdleServerPrefetchesTheNextLevelsCentreTilesOnlyWhenAsked) {
  const std::string view =
      "plugin=trapshade&method=6&maxiter=131&center=-0.7,0.1&view-width=2.8&supersample=2&range=0.1,2.5";
  for (const bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch ? "with --prefetch" : "by default");
    serve::ServerOptions options = LiveServer::Options();
    options.prefetch = prefetch;
    LiveServer live(options);
    httplib::Client client = live.Client();
    // The screen's centre is in 2/1/1: its tiles 3/2..3/2..3 are the next level's.
    for (const std::string &tile : {"2/2/1.png?" + view + "&order=300", "2/1/1.png?" + view + "&order=20",
                                   "2/1/2.png?" + view + "&order=150&client=a"}) {
      const auto res = client.Get("/api/tile/" + tile);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
    }
    // Idle four times as long as the server waits before it prefetches, or
    // until it has.
    for (int i = 0; i < (prefetch ? 3000 : 50) && live.server().Stats().tiles_prefetched < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(live.server().Stats().tiles_prefetched, prefetch ? 4u : 0u);
    for (const char *next : {"3/2/2.png", "3/3/3.png"}) {
      const std::string query = view + "&palette=ocean";
      const auto res = client.Get("/api/tile/" + std::string(next) + "?" + query);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(res->get_header_value("X-Tile-Iterations") == "0", prefetch) << next;
      EXPECT_TRUE(res->body == FullRenderTile(next, query).first) << next;
    }
  }
}

// A request stops the prefetch under way: here four tiles inside the
// cardioid at 100,000 iterations, minutes of work, stop while a small
// picture is saved, one tile done at most.
TEST(ServeApi, ARequestStopsAPrefetch) {
  serve::ServerOptions options = LiveServer::Options();
  options.prefetch = true;
  options.limits.max_iter = 100'000;
  LiveServer live(options);
  httplib::Client client = live.Client();
  const std::string view = "plugin=trapshade&method=1&maxiter=100000&center=-0.1,0&view-width=0.05&supersample=1"
                           "&range=0,1";
  // One pixel of the tile the prefetch aims under.
  const auto aim = client.Get("/api/tile/1/0/0.png?" + view + "&crop=0,0,1,1&order=0");
  ASSERT_TRUE(aim);
  ASSERT_EQ(aim->status, 200) << aim->body;
  const auto prefetching = [&] { return live.server().Stats().prefetching; };
  for (int i = 0; i < 3000 && !prefetching(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(prefetching()) << "the prefetch never started";
  auto saved = std::async(std::launch::async, [&] {
    return live.Client().Get("/api/picture.png?" + view + "&width=48&height=32");
  });
  for (int i = 0; i < 6000 && prefetching(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(prefetching()) << "the prefetch went on";
  EXPECT_LT(live.server().Stats().tiles_prefetched, 2u);
  const auto picture = saved.get();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
}

// The preview a range of a screen computed is the page's first paint: its
// samples coloured as the range's tiles are, the bytes of a render of that
// part of the preview's level with the range's colours, where it lies said
// in the headers; nothing (204) where the range computed no preview.
TEST(ServeApi, ARangesPreviewIsServedFromItsKeptSamples) {
  httplib::Client client = Live().Client();
  const std::string view = "plugin=trapshade&method=6&maxiter=auto&center=-0.7,0.1&view-width=2.8&supersample=2"
                           "&palette=fire&level=5&window=3000,3900,4400,4800";
  EXPECT_EQ(client.Get("/api/preview.png?" + view)->status, 204) << "before its range";
  const auto range = client.Get("/api/range?" + view);
  ASSERT_EQ(range->status, 200) << range->body;
  const auto preview = client.Get("/api/preview.png?" + view);
  ASSERT_EQ(preview->status, 200) << preview->body;
  EXPECT_EQ(preview->get_header_value("X-Preview-Level"), "2");
  EXPECT_EQ(preview->get_header_value("X-Preview-Rect"), "375,487,175,113");

  const serve::ServerOptions options = LiveServer::Options();
  const serve::RangeRequest asked =
      serve::ParseRangeRequest(QueryOf(view), PluginCatalog::Listed(options.plugins), options.limits);
  EnginePool pool(2);
  RenderOptions render;
  render.auto_maxiter_cap = options.limits.max_iter;
  const auto &plugin = asked.view.session.plugin.entry.path;
  const ViewPlan plan = PlanView(pool, plugin, asked.view.session.parameters.scene, render, &*asked.pass);
  Scene scene = asked.pass->scene;
  scene.maxiter = plan.maxiter;
  scene.maxiter_auto = false;
  const PreparedRender prepared{plugin, scene, ChooseOrbitPath(scene), nullptr, plan.colours, {}};
  PngBufferSink sink(asked.pass->rect.width, asked.pass->rect.height, scene.depth, {});
  RenderPrepared(pool, prepared, asked.pass->rect, sink, render);
  EXPECT_TRUE(preview->body == sink.Finish());

  // Once its range is asked, in new colours from the same samples; of a
  // part no range previewed, none.
  ASSERT_EQ(client.Get("/api/range?" + view + "&range=0.1,2")->status, 200);
  const auto recoloured = client.Get("/api/preview.png?" + view + "&range=0.1,2");
  ASSERT_EQ(recoloured->status, 200);
  EXPECT_NE(recoloured->body, preview->body);
  const auto fixed = std::regex_replace(view, std::regex("window=[0-9,]*"), "window=0,0,1400,900") + "&range=0.1,2";
  ASSERT_EQ(client.Get("/api/range?" + fixed)->status, 200);
  EXPECT_EQ(client.Get("/api/preview.png?" + fixed)->status, 204);
  EXPECT_EQ(client.Get("/api/preview.png?plugin=trapshade")->status, 400) << "not of a part of a level";
}

// Every tile of a deep level, fetched at once, and the colour preview of its
// view share reference orbits: one for level 0 (its tiles and the preview
// are one grid), one for level 1, whatever else the tiles differ in; and the
// tiles still join into the library's picture.
TEST(ServeApi, TheTilesOfADeepLevelShareOneReferenceOrbit) {
  const std::string view = "plugin=trapshade&maxiter=402&supersample=1&view-width=1e-30&center=" + kDeepCentre;
  const serve::ServerStats before = Live().server().Stats();
  std::string tiles[2][2];
  auto fetch_level1 = [&](const std::string &query) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        httplib::Client client = Live().Client();
        const auto res = client.Get("/api/tile/1/" + std::to_string(i % 2) + "/" + std::to_string(i / 2) +
                                    ".png?" + query);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        tiles[i / 2][i % 2] = res->body;
      });
    for (std::thread &t : threads)
      t.join();
  };
  fetch_level1(view + "&method=1");
  constexpr int side = 2 * serve::kTileSize;
  std::vector<std::uint16_t> joined(static_cast<std::size_t>(side) * side * 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const testing::DecodedPng tile = Decode(tiles[y][x], "shared-reference.png");
      ASSERT_EQ(tile.samples.size(), static_cast<std::size_t>(serve::kTileSize) * serve::kTileSize * 3);
      for (int row = 0; row < serve::kTileSize; ++row)
        std::copy_n(tile.samples.begin() + row * serve::kTileSize * 3, serve::kTileSize * 3,
                    joined.begin() + ((y * serve::kTileSize + row) * side + x * serve::kTileSize) * 3);
    }
  EXPECT_TRUE(joined == LibraryLevel(view + "&method=1", 1, false));
  fetch_level1(view + "&method=2");
  httplib::Client client = Live().Client();
  const auto res = client.Get("/api/tile/0/0/0.png?" + view + "&method=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  const serve::ServerStats after = Live().server().Stats();
  // The level-0 tile is the preview's own grid: coloured from its samples.
  EXPECT_EQ(after.tiles_rendered - before.tiles_rendered, 8u);
  EXPECT_EQ(after.tiles_recoloured - before.tiles_recoloured, 1u);
  EXPECT_EQ(after.references_computed - before.references_computed, 2u);
  EXPECT_GT(after.reference_bytes, 0u);
  EXPECT_LE(after.reference_bytes, LiveServer::Options().reference_bytes);
}

// Centres alike to the last of 40 digits are two descriptions: the cache
// holds each by its every digit.
TEST(ServeApi, ADeepTileIsCachedByItsCentresEveryDigit) {
  const std::string other = kDeepCentre.substr(0, kDeepCentre.size() - 1) + "9";
  const serve::ServerOptions options = LiveServer::Options();
  std::string keys[2];
  for (int i = 0; i < 2; ++i) {
    serve::Query q{{"plugin", "trapshade"}, {"view-width", "1e-30"}, {"center", i ? other : kDeepCentre}};
    keys[i] = serve::ParseTileRequest("2/1/1.png", q, PluginCatalog::Listed(options.plugins), options.limits).key;
    EXPECT_NE(keys[i].find(i ? other : kDeepCentre), std::string::npos) << keys[i];
  }
  EXPECT_NE(keys[0], keys[1]);

  httplib::Client client = Live().Client();
  const serve::ServerStats before = Live().server().Stats();
  for (const std::string &centre : {kDeepCentre, other, kDeepCentre}) {
    const auto res = client.Get("/api/tile/2/1/1.png?plugin=trapshade&maxiter=400&view-width=1e-30&range=0,2&center=" + centre);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  const serve::ServerStats after = Live().server().Stats();
  EXPECT_EQ(after.tiles_rendered - before.tiles_rendered, 2u);
  EXPECT_EQ(after.tiles_cached - before.tiles_cached, 1u);
}

// Kept samples are shared only where they ran with the same reference
// orbit, or with none. A saved picture's preview runs with the picture's
// own orbit: here the picture's spacing needs the perturbed loop, while
// its preview's (the level-0 tile's grid, and the range's preview) is
// plain doubles'. A range before the picture, or a tile after it, neither
// gives nor takes the other's samples: the picture is the one the library
// renders alone, the tile a full render's.
TEST(ServeApi, SamplesOfAnotherReferenceOrbitAreNotShared) {
  httplib::Client client = Live().Client();
  const serve::ServerOptions options = LiveServer::Options();
  // Level 0's sample spacing, a 256th of the width, is above 2^-48 at this
  // centre; a 512-pixel picture's is below.
  const auto view = [](int maxiter) {
    return "plugin=trapshade&method=1&supersample=1&maxiter=" + std::to_string(maxiter) +
           "&center=-1.7693831791955,0.004236847918736&view-width=2.4e-12";
  };
  const auto library_picture = [&](const std::string &query) {
    const serve::ViewRequest picture =
        serve::ParseViewQuery(QueryOf(query), PluginCatalog::Listed(options.plugins), options.limits);
    const Scene &scene = picture.session.parameters.scene;
    EXPECT_EQ(ChooseOrbitPath(scene).path, OrbitPath::kPerturbed);
    EXPECT_EQ(ChooseOrbitPath(PreviewScene(scene)).path, OrbitPath::kPlain);
    RenderOptions render;
    render.auto_maxiter_cap = options.limits.max_iter;
    return RenderContext(ContextSettings{2, 0}).RenderPng(picture.session, render);
  };
  const auto get = [&](const std::string &path) {
    const auto res = client.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
    return res ? res->body : std::string();
  };
  const std::string size = "&width=512&height=512";
  {
    SCOPED_TRACE("a range, then the picture");
    get("/api/range?" + view(300) + size);
    EXPECT_TRUE(get("/api/picture.png?" + view(300) + size + "&depth=16&scale=equalize") ==
                library_picture(view(300) + size + "&depth=16&scale=equalize"));
  }
  {
    SCOPED_TRACE("the picture, then the level-0 tile");
    get("/api/picture.png?" + view(301) + size);
    EXPECT_TRUE(get("/api/tile/0/0/0.png?" + view(301)) == FullRenderTile("0/0/0.png", view(301)).first);
  }
}

TEST(ServeApi, SavedPictureIsTheRenderCommandsFile) {
  httplib::Client client = Live().Client();
  const std::pair<std::string, const char *> saves[] = {
      {kView + "&width=96&height=64&supersample=2&palette=ocean&range=0.2,3&channel=out_x", "trapshade-6.png"},
      {kDeepView + "&width=64&height=48", "trapshade-1.png"}, // every digit of the centre in the command
      // The picture records the number auto chose; the command's auto chooses it again.
      {"plugin=trapshade&method=6&maxiter=auto&center=-0.7,0.1&view-width=2.8&width=64&height=48", "trapshade-6.png"},
  };
  for (const auto &[query, name] : saves) {
    SCOPED_TRACE(query);
    const auto picture = client.Get("/api/picture.png?" + query);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->status, 200) << picture->body;
    EXPECT_NE(picture->get_header_value("Content-Disposition").find(name), std::string::npos);
    const auto command = client.Get("/api/command?" + query);
    ASSERT_TRUE(command);
    std::string line = command->body.substr(std::string("{\"command\":\"").size());
    line.resize(line.size() - 2);
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;)
      args.push_back(word);
    ASSERT_GE(args.size(), 3u);
    ASSERT_EQ(args[0], "orbitshade");
    args.erase(args.begin());
    const fs::path out = testing::ScratchDirectory("serve-save") / "render.png";
    args.insert(args.end(), {"-o", out.string(), "-q"});
    const testing::CommandResult result = testing::RunCommand(testing::OrbitshadeCommand(), args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(testing::ReadFile(out) == picture->body) << line;
    // The saved picture renders again as itself.
    const fs::path saved = out.parent_path() / "saved.png";
    std::ofstream(saved, std::ios::binary) << picture->body;
    ASSERT_EQ(testing::RunCommand(testing::OrbitshadeCommand(), {"render", "--params", saved.string(), "-q", "-o",
                                                                  out.string()})
                  .exit_code,
              0);
    EXPECT_TRUE(testing::ReadFile(out) == picture->body);
  }
}

// A number of the JSON object `json` by key: its exact text read back.
double JsonValue(const std::string &json, const std::string &key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos)
    throw std::runtime_error(key + " missing from " + json.substr(0, 200));
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// The inspector's answer for a point is what a render of that point alone
// computes: the outputs of a one-pixel picture at the spacing of the view
// (or of its level), by the same loop, plain or perturbed, and as many
// points as its iterations.
TEST(ServeApi, AnOrbitIsItsPointsOnePixelRender) {
  httplib::Client client = Live().Client();
  struct Case {
    std::string view;
    std::string point;
    int level; // -1: the view's own spacing
  } cases[] = {
      {"plugin=trapshade&method=2&maxiter=300&center=-0.75,0.1&view-width=0.3", "-0.7412,0.1063", -1},
      {"plugin=dimshade&method=1&maxiter=200&map=julia&julia=-0.8,0.156&center=0,0&view-width=3", "0.31,-0.2", 2},
      {"plugin=trapshade&method=7&map=multibrot&power=3&maxiter=150&center=0.1,0.6&view-width=0.5", "0.12,0.61", -1},
      // Finer than doubles resolve: the perturbed loop around the point itself.
      {kDeepView, "-0.22815549365396181921457201409912600673741,1.11514250803993735974576463631501406818879", 3},
  };
  const serve::ServerOptions options = LiveServer::Options();
  EnginePool pool(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.view + " at " + c.point);
    const std::string level = c.level < 0 ? "" : "&level=" + std::to_string(c.level);
    const auto res = client.Get("/api/orbit?" + c.view + "&point=" + c.point + level);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;

    const serve::OrbitRequest orbit = serve::ParseOrbitRequest(QueryOf(c.view + "&point=" + c.point + level),
                                                               PluginCatalog::Listed(options.plugins), options.limits);
    const Scene &view = orbit.view.session.parameters.scene;
    const testing::OnePixel one =
        testing::RenderOnePixel(pool, orbit.view.session.plugin.entry.path, view, orbit.point);
    EXPECT_EQ(JsonValue(res->body, "out_x"), one.outputs.out_x);
    EXPECT_EQ(JsonValue(res->body, "out_y"), one.outputs.out_y);
    EXPECT_EQ(JsonValue(res->body, "total"), one.outputs.total);
    const int iterations = static_cast<int>(JsonValue(res->body, "iterations"));
    EXPECT_EQ(static_cast<std::uint64_t>(iterations), one.iterations);
    // One point an iteration; an orbit that stopped short of maxiter escaped.
    std::size_t points = 0;
    for (std::size_t at = res->body.find("[["); at < res->body.find("]]"); at = res->body.find("],[", at + 1))
      ++points;
    EXPECT_EQ(points, static_cast<std::size_t>(iterations));
    if (iterations < view.maxiter)
      EXPECT_NE(res->body.find("\"escaped\":true"), std::string::npos);
    else
      EXPECT_NE(res->body.find("\"escaped\":false"), std::string::npos) << "escaped at the last iteration?";
  }
}

// The screen's range and limit: the preview of the part of a level that the
// window covers, at the deepest level where it fits the preview size, with
// the tiles' centre, as the library plans it for that rectangle.
TEST(ServeApi, TheScreensRangeIsThePreviewOfThatPartOfItsLevel) {
  httplib::Client client = Live().Client();
  const std::string view = "plugin=dimshade&method=2&maxiter=auto&center=-0.743643887037151,0.131825904205330"
                           "&view-width=0.00005";
  const auto res = client.Get("/api/range?" + view + "&level=5&window=3000,3500,4400,4400");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  const serve::ServerOptions options = LiveServer::Options();
  const serve::ViewRequest parsed =
      serve::ParseViewQuery(QueryOf(view), PluginCatalog::Listed(options.plugins), options.limits);
  // 1400 x 900 at level 5 is 175 x 112.5 at level 2, the deepest under 256.
  Scene level = serve::LevelScene(parsed.session.parameters.scene, 2);
  level.view.supersample = 1;
  const PreviewPass pass{level, {375, 437, 175, 113}};
  EnginePool pool(3);
  RenderOptions render;
  render.auto_maxiter_cap = options.limits.max_iter;
  const ViewPlan plan = PlanView(pool, parsed.session.plugin.entry.path, parsed.session.parameters.scene, render, &pass);
  EXPECT_EQ(JsonValue(res->body, "maxiter"), plan.maxiter);
  EXPECT_GT(plan.maxiter, kAutoIterationsFirst) << "the view needs more than the first limit";
  const std::size_t range = res->body.find("\"range\":[");
  EXPECT_EQ(std::strtod(res->body.c_str() + range + 9, nullptr), plan.colours->ranges().front().low);
  // A range the query gives stays, and only the limit is chosen.
  const auto kept = client.Get("/api/range?" + view + "&range=0.5,0.75&level=5&window=3000,3500,4400,4400");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body.find("{\"range\":[0.5,0.75]"), 0u) << kept->body;
  EXPECT_EQ(JsonValue(kept->body, "maxiter"), plan.maxiter);
}

// The step budget holds auto's limit for a screen to the highest whose
// orbits, as auto's probe predicts them, the workers run within it: a
// screen that costs more at auto's own limit gets a lower one, and the
// answer says from what; a cheap screen, or a limit given, stays. Below
// the first limit at which any orbit escapes the screen is one colour:
// there the budget gives way. Each screen is one tile, whose iterations
// are what the screen costs.
TEST(ServeApi, TheStepBudgetLowersAutosLimitOnlyForAScreenThatWouldCostMore) {
  serve::ServerOptions options = LiveServer::Options();
  options.step_budget = 0;
  LiveServer unbounded(options);
  // Boundary and interior, at 2x2 samples: the cost grows with the limit.
  const std::string seahorse =
      "plugin=trapshade&method=1&center=-0.743643887037151,0.131825904205330&view-width=2e-6";
  // Near c = i, far below the doubles' range: no orbit escapes before 1024.
  const std::string deep = "plugin=trapshade&method=1&center=0,1&view-width=1e-500";
  const struct {
    const std::string &view;
    int x, y;     // the level-2 tile
    int side;     // of the square part of it the screen is, around its centre
    double budget; // seconds
    int lowered_to;  // 0: auto's own stays
    bool flat_below; // auto's own is the first limit at which any orbit escapes
  } cases[] = {
      // 0.0106 s lies between what the first screen costs at 512 and at 1024.
      {seahorse, 1, 1, 64, 0.0106, 512, false},
      {seahorse, 0, 0, 64, 0.0106, 0, false},
      {seahorse, 3, 0, 64, 0.0106, 0, false},
      {deep, 1, 1, 64, 0.01, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.view + " tile 2/" + std::to_string(c.x) + "/" + std::to_string(c.y));
    options.step_budget = c.budget;
    LiveServer budgeted(options);
    const double allowed = c.budget * kBudgetIterationsPerSecond * options.workers;
    const int from = (256 - c.side) / 2, to = from + c.side;
    const auto at = [](int tile, int pixel) { return std::to_string(256 * tile + pixel); };
    const std::string window =
        "&level=2&window=" + at(c.x, from) + "," + at(c.y, from) + "," + at(c.x, to) + "," + at(c.y, to);
    const auto range = budgeted.Client().Get("/api/range?" + c.view + "&maxiter=auto" + window);
    ASSERT_TRUE(range);
    ASSERT_EQ(range->status, 200) << range->body;
    const nlohmann::json got = nlohmann::json::parse(range->body);
    const int limit = got["maxiter"], own = got.value("maxiter_unbudgeted", limit);
    EXPECT_LE(limit, got["maxiter_budget"].get<int>());
    // What the screen costs at a limit, on a server that has kept no
    // sample of it.
    const std::string crop = "&crop=" + std::to_string(from) + "," + std::to_string(from) + "," +
                             std::to_string(to) + "," + std::to_string(to);
    const auto cost = [&](int iterations) {
      const auto tile = unbounded.Client().Get("/api/tile/2/" + std::to_string(c.x) + "/" + std::to_string(c.y) +
                                               ".png?" + c.view + "&range=0,1&maxiter=" + std::to_string(iterations) +
                                               crop);
      EXPECT_TRUE(tile && tile->status == 200);
      return tile ? std::stod(tile->get_header_value("X-Tile-Iterations", 0)) : 0.0;
    };
    if (c.flat_below) {
      EXPECT_GT(cost(limit), allowed) << "the budget had no reason to give way";
      EXPECT_EQ(cost(limit / 2), 4.0 * c.side * c.side * (limit / 2)) << "some orbit escapes below the limit";
    } else {
      EXPECT_LE(cost(limit), allowed);
    }
    if (c.lowered_to != 0) {
      EXPECT_EQ(limit, c.lowered_to);
      EXPECT_EQ(got["maxiter_budget"], limit);
      EXPECT_GT(cost(own), allowed) << "lowered from " << own << " though the screen costs no more there";
    } else {
      EXPECT_FALSE(got.contains("maxiter_unbudgeted")) << range->body;
    }
    const auto free = unbounded.Client().Get("/api/range?" + c.view + "&maxiter=auto" + window);
    ASSERT_TRUE(free);
    EXPECT_EQ(nlohmann::json::parse(free->body)["maxiter"], own) << "auto's own limit";
    // A limit given is the user's, whatever it costs.
    const auto given = budgeted.Client().Get("/api/range?" + c.view + "&maxiter=2000" + window);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->body.find("budget"), std::string::npos) << given->body;
    EXPECT_EQ(nlohmann::json::parse(given->body)["maxiter"], 2000);
  }
}

TEST(ServeApi, ATileWhoseClientGoesAwayIsStopped) {
  serve::Server &server = Live().server();
  const serve::ServerStats before = server.Stats();
  // Inside the main cardioid every sample runs to maxiter: seconds of work.
  httplib::Client hasty = Live().Client();
  hasty.set_read_timeout(0, 50'000);
  EXPECT_FALSE(hasty.Get("/api/tile/0/0/0.png?plugin=trapshade&method=1&maxiter=2000&supersample=3"
                         "&center=-0.2,0&view-width=0.2&range=0,1"));
  serve::ServerStats after;
  for (int i = 0; i < 1000; ++i) {
    after = server.Stats();
    if (after.running == 0 && after.tiles_cancelled > before.tiles_cancelled)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after.tiles_cancelled, before.tiles_cancelled + 1);
  EXPECT_EQ(after.tiles_rendered, before.tiles_rendered) << "the tile ran to its end";
  EXPECT_EQ(after.running, 0);
}

// A stop ends a trace between its steps, long before the limit of an orbit
// that never escapes, by the plain loop and by the perturbed one.
TEST(ServeApi, AStopEndsATraceOfAnOrbitThatNeverEscapes) {
  const serve::ServerOptions options = LiveServer::Options();
  const serve::Limits limits{kMaxIterations, options.limits.max_pixels, options.limits.max_supersample};
  // Both inside the main cardioid; the second finer than doubles resolve.
  const char *queries[] = {
      "plugin=trapshade&method=1&maxiter=100000&center=-0.2,0&view-width=0.2&point=-0.2,0.01",
      "plugin=trapshade&method=1&maxiter=100000&center=-0.2,0.01&view-width=1e-30"
      "&point=-0.2000000000000000000000000000001,0.0100000000000000000000000000002",
  };
  EnginePool pool(2);
  std::stop_source stop;
  stop.request_stop();
  for (const char *query : queries) {
    SCOPED_TRACE(query);
    const serve::OrbitRequest orbit =
        serve::ParseOrbitRequest(QueryOf(query), PluginCatalog::Listed(options.plugins), limits);
    const Scene point = PointScene(orbit.view.session.parameters.scene, orbit.point);
    const fs::path &plugin = orbit.view.session.plugin.entry.path;
    const bool deep = std::string(query).find("1e-30") != std::string::npos;
    ASSERT_EQ(ChooseOrbitPath(point).path, deep ? OrbitPath::kPerturbed : OrbitPath::kPlain);
    const auto reference = deep ? ComputeReferenceOrbit(point) : nullptr;

    const OrbitTrace whole = pool.Trace({plugin, &point, {0, 0, 1, 1}, PixelFormat::kOutputs, nullptr,
                                         reference.get(), Priority::kInteractive});
    EXPECT_EQ(whole.iterations, point.maxiter) << "the orbit escaped: nothing to stop";
    OrbitEngine engine(OpenPlugin(plugin, PluginLibrary::Instance::kPrivate));
    try {
      TraceOrbit(engine, point, reference.get(), stop.get_token());
      ADD_FAILURE() << "the trace ran to its limit";
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kCancelled);
    }
    EXPECT_THROW(pool.Trace({plugin, &point, {0, 0, 1, 1}, PixelFormat::kOutputs, nullptr, reference.get()},
                            stop.get_token()),
                 RenderError);
  }
}

// The inspector traces on the workers and its trace stops when its client
// goes away: it is not answered to no one after 20 million iterations.
TEST(ServeApi, AnOrbitWhoseClientGoesAwayIsStopped) {
  serve::ServerOptions options = LiveServer::Options();
  options.limits.max_iter = 20'000'000;
  LiveServer live(std::move(options));
  const serve::ServerStats before = live.server().Stats();
  httplib::Client hasty = live.Client();
  hasty.set_read_timeout(0, 50'000);
  EXPECT_FALSE(hasty.Get("/api/orbit?plugin=trapshade&method=1&maxiter=20000000&center=-0.2,0&view-width=0.2"
                         "&point=-0.2,0"));
  serve::ServerStats after;
  for (int i = 0; i < 1000; ++i) {
    after = live.server().Stats();
    if (after.tiles_cancelled > before.tiles_cancelled)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after.tiles_cancelled, before.tiles_cancelled + 1) << "the trace ran to its end";
  // The workers are free again.
  httplib::Client client = live.Client();
  const auto tile = client.Get("/api/tile/0/0/0.png?" + kView);
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
}

TEST(ServeCommand, ListensOnLoopbackUnlessTold) {
  for (const char *host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
    EXPECT_TRUE(serve::IsLoopback(host)) << host;
  for (const char *host : {"0.0.0.0", "192.168.1.2", "::", "example.org", ""})
    EXPECT_FALSE(serve::IsLoopback(host)) << host;
  // Refused before anything is bound.
  const testing::CommandResult r = testing::RunCommand(testing::OrbitshadeCommand(), {"serve", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--allow-remote"), std::string::npos) << r.err;
  for (const char *listen : {"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"})
    EXPECT_NE(testing::RunCommand(testing::OrbitshadeCommand(), {"serve", "--listen", listen}).exit_code, 0)
        << listen;
}

// Ctrl-C stops the explorer as it stops any command: exit code 130 (143
// for SIGTERM), with a line that says so.
TEST(ServeCommand, AStopSignalEndsItWithItsExitCode) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    testing::RunningCommand serve(testing::OrbitshadeCommand(), {"serve", "--listen", "127.0.0.1:0", "-j", "1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (serve.OutputSoFar().find("http://") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(serve.OutputSoFar().find("http://127.0.0.1:"), std::string::npos) << serve.ErrorSoFar();
    kill(serve.pid(), signal);
    const testing::CommandResult r = serve.Wait();
    EXPECT_EQ(r.exit_code, signal == SIGINT ? 130 : 143) << r.err;
    EXPECT_NE(r.err.find(signal == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"), std::string::npos)
        << r.err;
  }
}

// A port another server or program listens on is refused, with its cause
// and its exit code, instead of shared.
TEST(ServeCommand, ABusyPortIsRefusedWithItsCause) {
  const int held_by_socket = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  }();
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(held_by_socket, reinterpret_cast<sockaddr *>(&bound), &size);
  for (const int port : {Live().port(), static_cast<int>(ntohs(bound.sin_port))}) {
    SCOPED_TRACE(port);
    // Bounded in time: a server that shared the port would serve on.
    const testing::CommandResult r =
        testing::RunCommand("/usr/bin/timeout", {"20", testing::OrbitshadeCommand().string(), "serve", "--listen",
                                                 "127.0.0.1:" + std::to_string(port), "-j", "1"});
    EXPECT_EQ(r.exit_code, 14) << r.out << r.err;
    EXPECT_EQ(r.out, "") << "it printed an address as if serving";
    EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(port) + ": the port is in use"), std::string::npos) << r.err;
  }
  close(held_by_socket);
  // The live server still answers every request itself.
  EXPECT_EQ(Live().Client().Get("/api/plugins")->status, 200);
}

} // namespace
} // namespace orbitshade
