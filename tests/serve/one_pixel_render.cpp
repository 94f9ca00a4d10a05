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

#include "deep/reference_orbit.h"
#include "output/sinks.h"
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
    Scene one = level;
    RenderParameters point;
    const std::string text = argv[1];
    FindParameter("center")->set(point, {text.substr(0, text.find(',')), text.substr(text.find(',') + 1)});
    one.view.center = point.scene.view.center;
    one.view.width = SampleSpacing(level.view);
    one.view.pixels_wide = one.view.pixels_high = one.view.supersample = 1;
    EnginePool pool(1);
    MemorySink sink(PixelFormat::kOutputs, 1, 1);
    const JobStats stats = pool.Run({view.session.plugin.entry.path, &one, {0, 0, 1, 1}, PixelFormat::kOutputs}, sink);
    const OrbitOutputs o = sink.Outputs(0, 0);
    std::printf("{\"iterations\":%llu,\"out_x\":%s,\"out_y\":%s,\"total\":%s}\n",
                static_cast<unsigned long long>(stats.iterations), Number(o.out_x).c_str(),
                Number(o.out_y).c_str(), Number(o.total).c_str());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "one_pixel_render: %s\n", e.what());
    return 1;
  }
}
