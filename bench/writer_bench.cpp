// SPDX-License-Identifier: MIT
// The PNG writer's share of a render's wall time, and how a render through
// it scales with workers, for a detailed picture (the colour range from a
// preview, rows that compress to a third) and an easy one (a fixed range,
// rows that compress to almost nothing) of the same view.
//
//   writer_bench [--workers 1,2,4,8,15] [--runs 2]
//
// Each render runs twice, into a sink that drops its rows and into a PNG in
// memory; the writer's share is 1 - t(drop) / t(png). Speed-ups are of the
// PNG render against one worker. Every figure is the best of --runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_pool.h"
#include "parameter_file.h"
#include "picture.h"
#include "plugins.h"
#include "png_sink.h"

namespace orbitshade {
namespace {

class DropSink final : public RowSink {
public:
  void WriteRow(int, const std::uint8_t *) override {}
};

constexpr const char kView[] = "method=2\nwidth=1200\nheight=900\nmaxiter=3000\n"
                               "center=[-0.7436,0.1318]\nview-width=0.01\n";

double Seconds(EnginePool &pool, const RenderSpec &spec, bool png, std::size_t *bytes) {
  const auto start = std::chrono::steady_clock::now();
  if (png) {
    PngBufferSink sink(spec.view.pixels_wide, spec.view.pixels_high, spec.depth, {});
    RenderPicture(pool, testing::PluginPath("trapshade"), spec, sink);
    *bytes = sink.Finish().size();
  } else {
    DropSink sink;
    RenderPicture(pool, testing::PluginPath("trapshade"), spec, sink);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Main(int argc, char **argv) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> workers = {1, 2, 4, 8, cores};
  int runs = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--workers") == 0) {
      workers.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');)
        workers.push_back(std::atoi(item.c_str()));
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  workers.erase(std::unique(workers.begin(), workers.end()), workers.end());

  RenderParameters params;
  ApplyParameterText(params, kView, false, [](std::string_view) { return false; });
  std::printf("| picture | workers | rows dropped s | PNG s | writer share | speed-up | per worker | PNG bytes |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const bool easy : {false, true}) {
    RenderSpec spec = params.spec;
    if (easy)
      spec.colour.range = ValueRange{0, 1};
    double one = 0;
    for (int w : workers) {
      EnginePool pool(w);
      double drop = 1e300, png = 1e300;
      std::size_t bytes = 0;
      for (int r = 0; r < runs; ++r) {
        drop = std::min(drop, Seconds(pool, spec, false, &bytes));
        png = std::min(png, Seconds(pool, spec, true, &bytes));
      }
      if (one == 0)
        one = png * w;
      std::printf("| %s | %d | %.3f | %.3f | %.0f%% | %.2f | %.2f | %zu |\n",
                  easy ? "easy (range 0 1)" : "detailed (automatic range)", w, drop, png,
                  100.0 * std::max(0.0, 1.0 - drop / png), one / png, one / png / w, bytes);
      std::fflush(stdout);
    }
  }
  return 0;
}

} // namespace
} // namespace orbitshade

int main(int argc, char **argv) { return orbitshade::Main(argc, argv); }
