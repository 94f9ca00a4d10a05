// SPDX-License-Identifier: MIT
// The PNG writer's share of a render's wall time, and how a render through
// it scales with workers, for a detailed picture (the colour range from a
// preview, rows that compress to a third) and an easy one (a fixed range,
// rows that compress to almost nothing) of the same view.
//
//   writer_bench [--workers 1,2,4,8,15] [--runs 2]
//
// Each render runs three times: into a sink that drops its rows, into the
// writer the renderer had before (libpng row by row on the calling thread,
// Sub filter, default level), and into the PNG writer, both in memory. A
// writer's share is 1 - t(drop) / t(writer), and "calling thread" is the
// time the writer held the thread that delivers rows. Speed-ups are of the
// PNG writer's render against one worker. Then the writer alone, over the rows of
// each picture kept in memory, on 1 to 4 deflate threads: the rate at which
// it takes rows, to set against the rate at which workers make them. Every
// figure is the best of --runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <png.h>

#include "engine/engine_pool.h"
#include "description/parameter_file.h"
#include "session/picture.h"
#include "plugins.h"
#include "output/png_sink.h"

namespace orbitshade {
namespace {

class DropSink final : public RowSink {
public:
  void WriteRow(int, const std::uint8_t *) override {}
};

// The renderer's former writer, as a reference.
class SerialPngSink final : public RowSink {
public:
  SerialPngSink(int width, int height, int depth) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    info_ = png_create_info_struct(png_);
    if (setjmp(png_jmpbuf(png_)))
      std::abort();
    png_set_write_fn(png_, &bytes_, Append, nullptr);
    png_set_IHDR(png_, info_, width, height, depth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png_, info_);
  }
  ~SerialPngSink() override { png_destroy_write_struct(&png_, &info_); }
  void WriteRow(int, const std::uint8_t *pixels) override {
    if (setjmp(png_jmpbuf(png_)))
      std::abort();
    png_write_row(png_, pixels);
  }
  std::size_t Finish() {
    if (setjmp(png_jmpbuf(png_)))
      std::abort();
    png_write_end(png_, info_);
    return bytes_.size();
  }

private:
  static void Append(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), size);
  }
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::string bytes_;
};

// Time spent inside another sink.
template <class Sink> class TimedSink final : public RowSink {
public:
  explicit TimedSink(Sink &sink) : sink_(sink) {}
  void WriteRow(int y, const std::uint8_t *pixels) override {
    const auto start = std::chrono::steady_clock::now();
    sink_.WriteRow(y, pixels);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  template <class F> auto Time(F f) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f(sink_);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
  double seconds = 0;

private:
  Sink &sink_;
};

constexpr const char kView[] = "method=2\nwidth=1200\nheight=900\nmaxiter=3000\n"
                               "center=[-0.7436,0.1318]\nview-width=0.01\n";

enum class Writer { kDrop, kSerial, kParallel };

struct Timing {
  double wall = 1e300;
  double calling_thread = 0;
  std::size_t bytes = 0;
};

void Render(EnginePool &pool, const Scene &scene, Writer writer, Timing &best) {
  const int w = scene.view.pixels_wide, h = scene.view.pixels_high;
  const auto plugin = testing::PluginPath("trapshade");
  const auto start = std::chrono::steady_clock::now();
  double held = 0;
  std::size_t bytes = 0;
  if (writer == Writer::kDrop) {
    DropSink sink;
    RenderPicture(pool, plugin, scene, sink);
  } else if (writer == Writer::kSerial) {
    SerialPngSink png(w, h, scene.depth);
    TimedSink sink(png);
    RenderPicture(pool, plugin, scene, sink);
    bytes = sink.Time([](SerialPngSink &s) { return s.Finish(); });
    held = sink.seconds;
  } else {
    PngBufferSink png(w, h, scene.depth, {});
    TimedSink sink(png);
    RenderPicture(pool, plugin, scene, sink);
    bytes = sink.Time([](PngBufferSink &s) { return s.Finish().size(); });
    held = sink.seconds;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (wall < best.wall)
    best = {wall, held, bytes};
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
  std::printf("| picture | workers | rows dropped s | serial writer s | share | calling thread s "
              "| parallel writer s | share | calling thread s | speed-up | per worker |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const bool easy : {false, true}) {
    Scene scene = params.scene;
    if (easy)
      scene.colour.range = ValueRange{0, 1};
    double one = 0;
    std::size_t serial_bytes = 0, parallel_bytes = 0;
    for (int w : workers) {
      EnginePool pool(w);
      Timing drop, serial, parallel;
      for (int r = 0; r < runs; ++r) {
        Render(pool, scene, Writer::kDrop, drop);
        Render(pool, scene, Writer::kSerial, serial);
        Render(pool, scene, Writer::kParallel, parallel);
      }
      if (one == 0)
        one = parallel.wall * w;
      auto share = [&](const Timing &t) { return 100.0 * std::max(0.0, 1.0 - drop.wall / t.wall); };
      std::printf("| %s | %d | %.3f | %.3f | %.0f%% | %.3f | %.3f | %.0f%% | %.3f | %.2f | %.2f |\n",
                  easy ? "easy" : "detailed", w, drop.wall, serial.wall, share(serial),
                  serial.calling_thread, parallel.wall, share(parallel), parallel.calling_thread,
                  one / parallel.wall, one / parallel.wall / w);
      std::fflush(stdout);
      serial_bytes = serial.bytes;
      parallel_bytes = parallel.bytes;
    }
    sizes.push_back({serial_bytes, parallel_bytes});
  }
  std::printf("\n| picture | serial writer bytes | parallel writer bytes | ratio |\n|---|---:|---:|---:|\n");
  for (std::size_t i = 0; i < sizes.size(); ++i)
    std::printf("| %s | %zu | %zu | %.4f |\n", i == 0 ? "detailed" : "easy", sizes[i].first,
                sizes[i].second, static_cast<double>(sizes[i].second) / static_cast<double>(sizes[i].first));

  std::printf("\n| picture | deflate threads | writer alone s | MB/s of rows |\n|---|---:|---:|---:|\n");
  for (const bool easy : {false, true}) {
    Scene scene = params.scene;
    if (easy)
      scene.colour.range = ValueRange{0, 1};
    const View &v = scene.view;
    EnginePool pool(cores);
    MemorySink rows(RgbFormat(scene.depth), v.pixels_wide, v.pixels_high);
    RenderPicture(pool, testing::PluginPath("trapshade"), scene, rows);
    for (int threads : {1, 2, 4}) {
      double best = 1e300;
      for (int r = 0; r < runs + 1; ++r) {
        const auto start = std::chrono::steady_clock::now();
        PngBufferSink sink(v.pixels_wide, v.pixels_high, scene.depth, {}, {0, threads});
        for (int y = 0; y < v.pixels_high; ++y)
          sink.WriteRow(y, rows.row(y));
        sink.Finish();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      std::printf("| %s | %d | %.3f | %.0f |\n", easy ? "easy" : "detailed", threads, best,
                  static_cast<double>(rows.bytes().size()) / best / 1e6);
    }
  }
  return 0;
}

} // namespace
} // namespace orbitshade

int main(int argc, char **argv) { return orbitshade::Main(argc, argv); }
