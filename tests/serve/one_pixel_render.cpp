// SPDX-License-Identifier: MIT
// A one-pixel render of a point, for the browser test to hold the orbit
// inspector to: the view an explorer query describes, at a level, and the
// 1x1 picture of the point at that level's sample spacing, rendered by the
// engine pool as any picture is. Prints its outputs and iterations as JSON.
//   one_pixel_render POINT LEVEL KEY=VALUE...   (POINT RE,IM; the query's items, decoded)
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "one_pixel.h"
#include "session/plugin_catalog.h"
#include "tile_request.h"

namespace {

std::string Number(double value) {
  if (!std::isfinite(value))
    return "null";
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

} // namespace

int main(int argc, char **argv) {
  using namespace orbitshade;
  if (argc < 4) {
    std::fprintf(stderr, "usage: one_pixel_render POINT LEVEL KEY=VALUE...\n");
    return 2;
  }
  try {
    serve::Query query;
    for (int i = 3; i < argc; ++i) {
      const std::string item = argv[i];
      query.emplace(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
    }
    // The plug-ins beside this program, as the build's server offers them.
    const std::filesystem::path here = std::filesystem::canonical(argv[0]).parent_path();
    const serve::ViewRequest view =
        serve::ParseViewQuery(query, PluginCatalog::Listed(ListPlugins({here})), {kMaxIterations, std::numeric_limits<int>::max(), kMaxSupersample});
    const Scene level = serve::LevelScene(view.session.parameters.scene, std::stoi(argv[2]));
    RenderParameters point;
    const std::string text = argv[1];
    FindParameter("center")->set(point, {text.substr(0, text.find(',')), text.substr(text.find(',') + 1)});
    EnginePool pool(1);
    const testing::OnePixel one =
        testing::RenderOnePixel(pool, view.session.plugin.entry.path, level, point.scene.view.center);
    const OrbitOutputs &o = one.outputs;
    std::printf("{\"iterations\":%llu,\"out_x\":%s,\"out_y\":%s,\"total\":%s}\n",
                static_cast<unsigned long long>(one.iterations), Number(o.out_x).c_str(),
                Number(o.out_y).c_str(), Number(o.total).c_str());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "one_pixel_render: %s\n", e.what());
    return 1;
  }
}
