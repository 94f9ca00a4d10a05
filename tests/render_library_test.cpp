// SPDX-License-Identifier: MIT
// The render library without the command: jobs over rectangles of a view,
// pools reused across plug-ins, methods and maps, cancellation, and every
// point map against an orbit computed here step by step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "command.h"
#include "engine/engine_pool.h"
#include "loop_builds.h"
#include "engine/point_maps.h"
#include "session/inside_probe.h"
#include "session/picture.h"
#include "output/pieces.h"
#include "plugins.h"
#include "output/png_sink.h"
#include "output/zoom.h"
#include "session/render_context.h"
#include "session/session.h"

namespace orbitshade {
namespace {

namespace fs = std::filesystem;
using testing::LoopBuildsHere;
using testing::PluginPath;

Scene SmallView(int width, int height, int method, int maxiter = 150) {
  Scene s;
  s.view.pixels_wide = width;
  s.view.pixels_high = height;
  s.view.center = {-0.7, 0.1};
  s.view.width = 2.8;
  s.maxiter = maxiter;
  s.bailout = 8.0;
  s.inputs.method = method;
  return s;
}

// The whole picture in memory, colour plan included.
std::vector<std::uint8_t> RenderWhole(EnginePool &pool, const fs::path &plugin, const Scene &scene) {
  MemorySink sink(RgbFormat(scene.depth), scene.view.pixels_wide, scene.view.pixels_high);
  RenderPicture(pool, plugin, scene, sink);
  return sink.bytes();
}

// The picture as tiles of tile_w x tile_h (clipped at the edges), rendered
// as separate jobs and copied into place.
std::vector<std::uint8_t> RenderTiled(EnginePool &pool, const fs::path &plugin, const Scene &scene,
                                      const ColourPlan &plan, int tile_w, int tile_h) {
  const PixelFormat format = RgbFormat(scene.depth);
  const std::size_t pixel = BytesPerPixel(format);
  const int width = scene.view.pixels_wide, height = scene.view.pixels_high;
  std::vector<std::uint8_t> whole(static_cast<std::size_t>(width) * height * pixel);
  for (int y = 0; y < height; y += tile_h) {
    for (int x = 0; x < width; x += tile_w) {
      const PixelRect rect{x, y, std::min(tile_w, width - x), std::min(tile_h, height - y)};
      MemorySink tile(format, rect.width, rect.height);
      pool.Run({plugin, &scene, rect, format, &plan}, tile);
      for (int row = 0; row < rect.height; ++row)
        std::memcpy(&whole[(static_cast<std::size_t>(y + row) * width + x) * pixel], tile.row(row),
                    tile.row_bytes());
    }
  }
  return whole;
}

struct Split {
  const char *name;
  int width, height, tile_w, tile_h, depth, supersample;
};

TEST(RenderJobs, AnySplitIntoRectanglesJoinsToTheWholePicture) {
  const fs::path plugin = PluginPath("trapshade");
  for (const Split &split : {Split{"pixels", 23, 17, 1, 1, 8, 2}, Split{"7x13", 61, 47, 7, 13, 16, 2},
                             Split{"rows", 61, 47, 61, 1, 8, 3},
                             Split{"256x256", 600, 300, 256, 256, 8, 1},
                             // Rows the pool hands out in pieces, the last one shorter.
                             Split{"columns", 1100, 3, 100, 3, 16, 1}}) {
    Scene scene = SmallView(split.width, split.height, 1, split.tile_w == 256 ? 60 : 150);
    scene.depth = split.depth;
    scene.view.supersample = split.supersample;
    for (int workers : {1, 5}) {
      EnginePool pool(workers);
      const std::vector<std::uint8_t> whole = RenderWhole(pool, plugin, scene);
      const ColourPlan plan = *PlanColours(pool, plugin, scene);
      EXPECT_TRUE(RenderTiled(pool, plugin, scene, plan, split.tile_w, split.tile_h) == whole)
          << split.name << " with " << workers << " workers";
    }
  }
}

TEST(RenderJobs, AReusedPoolGivesTheBytesOfFreshPools) {
  struct Render {
    const char *plugin;
    int method;
    MapFamily family;
    bool julia;
    int maxiter;
  };
  const Render sequence[] = {
      {"trapshade", 1, MapFamily::kMandelbrot, false, 150},
      {"dimshade", 2, MapFamily::kBurningShip, false, 300},
      {"trapshade", 5, MapFamily::kMandelbrot, true, 40},
      {"dimshade-early", 3, MapFamily::kMultibrot, false, 120},
      {"dimshade", 2, MapFamily::kTricorn, true, 90},
      {"trapshade", 1, MapFamily::kMandelbrot, false, 150},
  };
  EnginePool reused(3);
  for (const Render &r : sequence) {
    Scene scene = SmallView(40, 30, r.method, r.maxiter);
    scene.map.family = r.family;
    scene.map.julia = r.julia;
    scene.map.power = 5;
    scene.inputs.est_scale = 2.0;
    EnginePool fresh(3);
    EXPECT_TRUE(RenderWhole(reused, PluginPath(r.plugin), scene) ==
                RenderWhole(fresh, PluginPath(r.plugin), scene))
        << r.plugin << " method " << r.method;
  }
}

// Requests a stop once `after` rows have been delivered, and counts the
// rows that arrive after that.
class CancelAfter final : public ProgressObserver {
public:
  CancelAfter(std::stop_source &source, int after) : source_(source), after_(after) {}
  void OnProgress(Phase phase, std::int64_t done, std::int64_t) override {
    if (phase != Phase::kRender)
      return;
    if (source_.stop_requested())
      ++late_rows;
    if (done == after_)
      source_.request_stop();
  }
  int late_rows = 0;

private:
  std::stop_source &source_;
  int after_;
};

TEST(RenderJobs, CancellingStopsTheJobWritesNoFileAndLeavesThePoolUsable) {
  const fs::path dir = testing::ScratchDirectory("render-cancel");
  const fs::path plugin = PluginPath("trapshade");
  EnginePool pool(4);
  // Minutes of work if the job ran to its end: the test would time out.
  Scene big = SmallView(3000, 3000, 1, 20000);
  big.colour.range = ValueRange{0, 1};
  {
    std::stop_source source;
    CancelAfter observer(source, 3);
    PngFileSink sink(dir / "big.png", 3000, 3000, 8, {});
    try {
      RenderPicture(pool, plugin, big, sink, {source.get_token(), &observer});
      ADD_FAILURE() << "the job ran to its end";
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kCancelled) << e.what();
    }
    EXPECT_EQ(observer.late_rows, 0) << "no row is delivered after the cancel";
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "neither the picture nor its temporary file is left";

  // A token cancelled before the job starts stops it before any row.
  std::stop_source early;
  early.request_stop();
  MemorySink unused(PixelFormat::kRgb8, 3000, 3000);
  EXPECT_THROW(RenderPicture(pool, plugin, big, unused, {early.get_token()}), RenderError);

  const Scene small = SmallView(30, 20, 2);
  EnginePool fresh(4);
  EXPECT_TRUE(RenderWhole(pool, plugin, small) == RenderWhole(fresh, plugin, small));
}

// Counts the rows it is given.
class CountingSink final : public RowSink {
public:
  void WriteRow(int, const std::uint8_t *) override { ++rows; }
  std::atomic<int> rows{0};
};

// A picture being saved in the background at batch priority, with a fixed
// range, until the test asks it to stop; and a viewer's 64x64 tile.
class SavedPicture {
public:
  SavedPicture(EnginePool &pool, const fs::path &plugin, Scene scene)
      : scene_(std::move(scene)), plan_(scene_, FixedScales(scene_, {0, 1})) {
    const PixelRect whole{0, 0, scene_.view.pixels_wide, scene_.view.pixels_high};
    run_ = std::async(std::launch::async, [this, &pool, plugin, whole] {
      pool.Run({plugin, &scene_, whole, PixelFormat::kRgb8, &plan_, nullptr, Priority::kBatch}, rows,
               stop_.get_token());
    });
  }
  // Stopped, so that a failed test does not wait for minutes of work.
  ~SavedPicture() { stop_.request_stop(); }
  SavedPicture(const SavedPicture &) = delete;
  SavedPicture &operator=(const SavedPicture &) = delete;

  // Waits up to `polls` × 10 ms for its first row.
  bool Started(int polls) {
    for (int i = 0; i < polls && rows.rows == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rows.rows > 0;
  }
  void ExpectStops() {
    stop_.request_stop();
    ASSERT_EQ(run_.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the stop was not heard";
    EXPECT_THROW(run_.get(), RenderError);
  }
  CountingSink rows;

private:
  const Scene scene_;
  const ColourPlan plan_;
  std::stop_source stop_;
  std::future<void> run_;
};

int RenderViewersTile(EnginePool &pool, const fs::path &plugin) {
  const Scene tile = SmallView(64, 64, 1, 100);
  const ColourPlan plan(tile, FixedScales(tile, {0, 1}));
  CountingSink shown;
  pool.Run({plugin, &tile, {0, 0, 64, 64}, PixelFormat::kRgb8, &plan, nullptr, Priority::kInteractive}, shown);
  return shown.rows;
}

// A viewer's tile goes before the rows of a picture being saved: it
// finishes while the picture, which would take a minute, still runs, and
// the picture stops once asked to.
TEST(RenderJobs, AnInteractiveJobFinishesWhileALargeBatchJobRuns) {
  const fs::path plugin = PluginPath("trapshade");
  EnginePool pool(2);
  SavedPicture saved(pool, plugin, SmallView(1500, 1500, 1, 20000));
  ASSERT_TRUE(saved.Started(6000)) << "the batch job never started";

  EXPECT_EQ(RenderViewersTile(pool, plugin), 64);
  // Rows are taken in turn; a tile that waited would find every row of the
  // picture but its last few taken.
  EXPECT_LT(saved.rows.rows, 1000) << "the tile waited for the picture";
  saved.ExpectStops();
}

// A viewer's tile waits for the piece of a saved picture's row that the
// worker is in, not for the rest of that row: on one worker, a tile asked
// for within the second of two long rows finishes before that row does.
TEST(RenderJobs, AnInteractiveJobWaitsForAPieceOfABatchRowNotTheRow) {
  const fs::path plugin = PluginPath("trapshade");
  EnginePool pool(1);
  // Inside the main cardioid: every orbit runs to the limit, a row is a
  // second's work or more.
  Scene wide = SmallView(4000, 2, 1, 20000);
  wide.view.center = {-0.1, 0};
  wide.view.width = 0.2;
  SavedPicture saved(pool, plugin, wide);
  ASSERT_TRUE(saved.Started(12000));
  ASSERT_EQ(saved.rows.rows, 1) << "the first row never came";

  EXPECT_EQ(RenderViewersTile(pool, plugin), 64);
  EXPECT_EQ(saved.rows.rows, 1) << "the tile waited for the whole row";
  saved.ExpectStops();
}

// Rows go to clients in turn, and of one client's jobs to the one of least
// order: of two clients' jobs queued together on one worker, the second
// client's one job and the first's more urgent one finish before the first
// client's other job. Each job waits at its first row until all are queued.
TEST(RenderJobs, ClientsAreServedInTurnAndTheirJobsByOrder) {
  const fs::path plugin = PluginPath("trapshade");
  EnginePool pool(1);
  // Inside the main cardioid: every row is the same work.
  Scene scene = SmallView(32, 200, 1, 8000);
  scene.view.center = {-0.2, 0};
  scene.view.width = 0.02;
  const ColourPlan plan(scene, FixedScales(scene, {0, 1}));

  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool go = false;
  std::vector<std::string> finished;
  class GatedSink final : public RowSink {
  public:
    GatedSink(std::string name, std::mutex &mutex, std::condition_variable &changed, int &waiting, bool &go,
              std::vector<std::string> &finished)
        : name_(std::move(name)), mutex_(mutex), changed_(changed), waiting_(waiting), go_(go), finished_(finished) {}
    void WriteRow(int y, const std::uint8_t *) override {
      std::unique_lock lock(mutex_);
      if (y == 0) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return go_; });
      } else if (y == 199) {
        finished_.push_back(name_);
      }
    }

  private:
    std::string name_;
    std::mutex &mutex_;
    std::condition_variable &changed_;
    int &waiting_;
    bool &go_;
    std::vector<std::string> &finished_;
  };
  struct Job {
    const char *name;
    std::uint64_t client;
    double order;
  } jobs[] = {{"first's later", 1, 5}, {"first's sooner", 1, 1}, {"second's", 2, 9}};
  std::vector<std::future<void>> running;
  for (const Job &job : jobs)
    running.push_back(std::async(std::launch::async, [&, job] {
      GatedSink sink(job.name, mutex, changed, waiting, go, finished);
      RenderJob request{plugin, &scene, {0, 0, 32, 200}, PixelFormat::kRgb8, &plan, nullptr, Priority::kInteractive};
      request.client = job.client;
      request.order = job.order;
      pool.Run(request, sink);
    }));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting == 3; });
    go = true;
  }
  changed.notify_all();
  for (auto &r : running)
    r.get();
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished.back(), "first's later") << "finished: " << finished[0] << ", " << finished[1];
}

TEST(RenderJobs, RectanglesOutsideThePictureAreRefused) {
  EnginePool pool(1);
  const Scene scene = SmallView(10, 10, 1);
  const ColourPlan plan(scene, FixedScales(scene, {0, 1}));
  MemorySink sink(PixelFormat::kRgb8, 10, 10);
  for (PixelRect rect : {PixelRect{0, 0, 11, 10}, PixelRect{5, 5, 6, 1}, PixelRect{-1, 0, 2, 2},
                         PixelRect{0, 0, 0, 4}}) {
    try {
      pool.Run({PluginPath("trapshade"), &scene, rect, PixelFormat::kRgb8, &plan}, sink);
      ADD_FAILURE() << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInternal);
    }
  }
}

// A context checks memory for the workers and lanes it really runs: here
// enough of both that four lanes would not fit this machine while one would.
TEST(RenderContext, ChecksMemoryWithTheLanesItRuns) {
  const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  const int maxiter = kMaxIterations;
  const double per_lane = 4.0 * (maxiter + 1.0) * sizeof(double); // the four histories
  const int workers = std::max(1, static_cast<int>(0.75 * memory / per_lane / 2));
  ASSERT_LE(workers, 64) << "a machine this large needs a larger bound";
  DescriptionSource options;
  for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
           {"maxiter", std::to_string(maxiter)}, {"width", "8"}, {"height", std::to_string(std::max(8, workers))},
           {"threads", std::to_string(workers)}, {"lanes", "4"}})
    options.items.push_back({key, {value}, 0});
  const Session session = OpenSession({PluginPath("trapshade").string(), {options}, "none"}, PluginCatalog({}));
  EXPECT_NO_THROW(CheckMemory(session.parameters.scene, workers, 1));
  std::stop_source stopped;
  stopped.request_stop(); // should the check pass, nothing runs
  RenderOptions run;
  run.stop = stopped.get_token();
  // Every way in: rows, a PNG in memory, a plan from the preview, a view
  // prepared for tiles, a tile's samples.
  const int rows = session.parameters.scene.view.pixels_high;
  const std::function<void(RenderContext &)> ways[] = {
      [&](RenderContext &context) {
        MemorySink sink(PixelFormat::kRgb8, 8, rows);
        context.Render(session, sink, run);
      },
      [&](RenderContext &context) { context.RenderPng(session, run); },
      [&](RenderContext &context) { context.Plan(session, run); },
      [&](RenderContext &context) { context.PrepareTiles(session, rows, run); },
      [&](RenderContext &context) {
        PreparedRender prepared;
        prepared.plugin = session.plugin.entry.path;
        prepared.scene = session.parameters.scene;
        const PixelRect rect{0, 0, 8, rows};
        std::vector<OrbitOutputs> samples; // never filled: refused first
        context.RenderSubset(prepared, rect, {}, rect, samples, run);
      },
  };
  for (const ContextSettings settings : {ContextSettings{workers, 4}, ContextSettingsOf(session.parameters.run)})
    for (const auto &way : ways) {
      RenderContext context(settings);
      try {
        way(context);
        ADD_FAILURE() << "a render of " << workers << " workers of 4 lanes was not refused";
      } catch (const RenderError &e) {
        EXPECT_EQ(e.kind(), ErrorKind::kTooLarge) << e.what();
      }
    }
}

// Threads that render through a new context at once, as a server's first
// requests do, share the one pool the first of them makes: a second one
// made beside it would be freed under the other's jobs.
TEST(RenderContext, ThreadsRenderingFirstAtOnceShareOnePool) {
  DescriptionSource options;
  for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
           {"width", "8"}, {"height", "8"}, {"maxiter", "50"}})
    options.items.push_back({key, {value}, 0});
  const Session session = OpenSession({PluginPath("trapshade").string(), {options}, "none"}, PluginCatalog({}));
  const std::string alone = RenderContext(ContextSettings{2, 1}).RenderPng(session);
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    RenderContext context(ContextSettings{2, 1});
    std::atomic<int> ready{0};
    std::vector<std::string> pngs(kThreads);
    std::vector<EnginePool *> pools(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (++ready; ready < kThreads;)
          std::this_thread::yield();
        pools[i] = &context.Pool(8);
        pngs[i] = context.RenderPng(session);
      });
    for (std::thread &t : threads)
      t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(pools[i], &context.Pool()) << "round " << round << ", thread " << i;
      EXPECT_EQ(pngs[i], alone) << "round " << round << ", thread " << i;
    }
  }
}

// A point's orbit is the sample of its one-pixel picture at the view's
// spacing, run to the limit auto chooses for the view; a stop ends it.
TEST(RenderContext, TracesAPointAsTheViewSamplesIt) {
  auto open = [](const std::string &maxiter) {
    DescriptionSource options;
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"method", "2"}, {"maxiter", maxiter}, {"center", "-0.7435"}, {"view-width", "0.002"}})
      options.items.push_back({key, key == "center" ? std::vector<std::string>{value, "0.1314"}
                                                    : std::vector<std::string>{value}, 0});
    return OpenSession({PluginPath("trapshade").string(), {options}, "none"}, PluginCatalog({}));
  };
  const Session session = open("auto");
  const PlanePoint point{Decimal::Parse("-0.74353").value(), Decimal::Parse("0.13139").value()};
  RenderContext context(ContextSettings{2, 0});
  const TracedPoint traced = context.Trace(session, point);
  const int maxiter = context.Plan(session).maxiter;
  ASSERT_GT(maxiter, kAutoIterationsFirst) << "auto chose the first limit: nothing shows it was chosen";
  Scene view = session.parameters.scene;
  view.maxiter = maxiter;
  view.maxiter_auto = false;
  EXPECT_EQ(traced.scene, PointScene(view, point));
  EnginePool pool(1);
  const OrbitTrace direct = TracePoint(pool, session.plugin.entry.path, traced.scene);
  EXPECT_EQ(traced.orbit.points, direct.points);
  EXPECT_EQ(traced.orbit.iterations, direct.iterations);

  std::stop_source stop;
  stop.request_stop();
  RenderOptions stopped;
  stopped.stop = stop.get_token();
  for (const char *limit : {"auto", "5000"})
    try {
      context.Trace(open(limit), point, stopped);
      ADD_FAILURE() << limit << ": the trace ran on";
    } catch (const RenderError &e) {
      EXPECT_EQ(e.kind(), ErrorKind::kCancelled) << limit;
    }
}

// The check counts what each way of rendering holds: an OpenEXR picture's
// rows in flight carry every sample's outputs (32 bytes each, not a PNG's
// 3 a pixel), and raw outputs are kept whole. Each picture is sized for
// this machine so that one way fits and the other does not.
TEST(RenderContext, ChecksMemoryForWhatTheOutputsHold) {
  const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  const double over = 1.25 * 0.75 * memory, per_pixel = 16.0 * 16.0 * sizeof(OrbitOutputs);
  const int ring_rows = 4 * 64; // of 64 workers
  enum class Way { kPng, kExr, kRaw };
  struct Case {
    const char *name;
    int threads, width, height;
    Way fits, refused;
  };
  const int wide = static_cast<int>(std::ceil(over / (ring_rows * per_pixel)));
  const int high = static_cast<int>(std::ceil(over / (2048 * per_pixel)));
  ASSERT_LE(std::max(wide, high), kMaxDimension) << "a machine this large needs another case";
  const Case cases[] = {
      {"rows in flight", 64, wide, ring_rows, Way::kPng, Way::kExr},
      {"the raw result", 1, 2048, high, Way::kExr, Way::kRaw},
  };
  const std::filesystem::path dir = testing::ScratchDirectory("memory_outputs");
  std::stop_source stopped;
  stopped.request_stop(); // should the check pass, nothing runs
  RenderOptions run;
  run.stop = stopped.get_token();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DescriptionSource options;
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"width", std::to_string(c.width)}, {"height", std::to_string(c.height)}, {"supersample", "16"},
             {"maxiter", "100"}, {"threads", std::to_string(c.threads)}, {"lanes", "1"}})
      options.items.push_back({key, {value}, 0});
    const Session session = OpenSession({PluginPath("trapshade").string(), {options}, "none"}, PluginCatalog({}));
    const auto attempt = [&](Way way) {
      RenderContext context(ContextSettingsOf(session.parameters.run));
      try {
        if (way == Way::kRaw)
          context.RenderOutputs(session, run);
        else
          context.Render(session, dir / (way == Way::kPng ? "x.png" : "x.exr"), nullptr, run);
      } catch (const RenderError &e) {
        return e.kind();
      }
      return ErrorKind::kInternal;
    };
    EXPECT_EQ(attempt(c.fits), ErrorKind::kCancelled);
    EXPECT_EQ(attempt(c.refused), ErrorKind::kTooLarge);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// The view crosses the set's edge, so interior orbits of the full length
// run in one lane beside orbits that escape in a few steps in the others,
// and lanes take new pixels at every moment of each other's orbits. The
// lane loops' SSE2 and AVX2 builds give the same bytes too.
TEST(Lanes, PicturesAreTheSameForAnyLanesAndWorkers) {
  struct Case {
    const char *name;
    const char *plugin;
    int method;
    int width, height, maxiter, supersample;
    MapFamily family;
  };
  const Case cases[] = {
      {"trap", "trapshade", 1, 37, 23, 400, 1, MapFamily::kMandelbrot},
      {"trap supersampled", "trapshade", 8, 19, 11, 200, 2, MapFamily::kMandelbrot},
      {"dimension", "dimshade", 2, 37, 23, 400, 1, MapFamily::kMandelbrot},
      {"early estimate, burning ship", "dimshade-early", 3, 29, 17, 300, 1,
       MapFamily::kBurningShip},
      {"fewer samples than lanes", "trapshade", 1, 3, 1, 400, 1, MapFamily::kMandelbrot},
      {"one iteration", "dimshade", 1, 13, 7, 1, 1, MapFamily::kMandelbrot},
      {"tricorn", "trapshade", 3, 23, 13, 300, 1, MapFamily::kTricorn},
      {"multibrot", "dimshade", 4, 23, 13, 300, 1, MapFamily::kMultibrot},
  };
  for (const Case &c : cases) {
    Scene scene = SmallView(c.width, c.height, c.method, c.maxiter);
    scene.view.supersample = c.supersample;
    scene.map.family = c.family;
    scene.inputs.est_scale = 2.0;
    // Results bit for bit where a job can return them, else the colours.
    const PixelFormat format = c.supersample == 1 ? PixelFormat::kOutputs : PixelFormat::kRgb8;
    const ColourPlan plan(scene, FixedScales(scene, {0, 2}));
    auto render = [&](int workers, int lanes, LoopBuild loops = LoopBuild::kChosen) {
      EnginePool pool(workers, lanes);
      EXPECT_EQ(pool.lanes(), lanes);
      MemorySink sink(format, c.width, c.height);
      RenderJob job{PluginPath(c.plugin), &scene, {0, 0, c.width, c.height}, format, &plan};
      job.loops = loops;
      pool.Run(job, sink);
      return sink.bytes();
    };
    const std::vector<std::uint8_t> single = render(1, 1);
    for (int workers : {1, 4})
      for (int lanes = 1; lanes <= kMaxLanes; ++lanes)
        EXPECT_TRUE(render(workers, lanes) == single)
            << c.name << ": " << workers << " workers, " << lanes << " lanes";
    for (const LoopBuild loops : LoopBuildsHere())
      for (int lanes = 1; lanes <= kMaxLanes; ++lanes)
        EXPECT_TRUE(render(1, lanes, loops) == single)
            << c.name << ": build " << static_cast<int>(loops) << ", " << lanes << " lanes";
  }
}

// ---------------------------------------------------------------------------
// Point maps against orbits computed here, one operation at a time.

struct Orbit {
  int count;
  double x, y;
};

void Square(double &x, double &y) {
  const double sx = x * x - y * y;
  y = 2.0 * x * y;
  x = sx;
}

// z^d from the top bit down: square, and multiply by z where the bit is set.
void RaiseTo(int d, double &x, double &y) {
  const double zx = x, zy = y;
  int top = 0;
  while ((d >> (top + 1)) != 0)
    ++top;
  for (int bit = top - 1; bit >= 0; --bit) {
    Square(x, y);
    if ((d >> bit) & 1) {
      const double px = x * zx - y * zy;
      y = x * zy + y * zx;
      x = px;
    }
  }
}

Orbit Reference(const PointMap &map, double re, double im, int maxiter, double bailout) {
  double x = map.julia ? re : 0.0, y = map.julia ? im : 0.0;
  const double cx = map.julia ? map.julia_c.re : re, cy = map.julia ? map.julia_c.im : im;
  for (int i = 0; i < maxiter; ++i) {
    switch (map.family) {
    case MapFamily::kMandelbrot:
      Square(x, y);
      break;
    case MapFamily::kBurningShip:
      x = std::fabs(x);
      y = std::fabs(y);
      Square(x, y);
      break;
    case MapFamily::kTricorn:
      y = -y;
      Square(x, y);
      break;
    case MapFamily::kMultibrot:
      RaiseTo(map.power, x, y);
      break;
    }
    x += cx;
    y += cy;
    if (x * x + y * y > bailout * bailout)
      return {i + 1, x, y};
  }
  return {maxiter, x, y};
}

TEST(Pieces, BandsCoverEveryRowOnceWithHeightsWithinARow) {
  struct Split {
    int rows, count;
  };
  for (const Split split : {Split{1, 1}, Split{7, 7}, Split{70, 64}, Split{100, 3}, Split{131072, 997}}) {
    View view;
    view.pixels_wide = 5;
    view.pixels_high = split.rows;
    int next = 0, low = split.rows, high = 0;
    for (int i = 1; i <= split.count; ++i) {
      const PixelRect r = PieceRect(view, {i, split.count});
      ASSERT_EQ(r.y, next) << split.rows << "/" << split.count << " piece " << i;
      ASSERT_EQ(r.x, 0);
      ASSERT_EQ(r.width, 5);
      low = std::min(low, r.height);
      high = std::max(high, r.height);
      next += r.height;
    }
    EXPECT_EQ(next, split.rows);
    EXPECT_GE(low, 1);
    EXPECT_LE(high - low, 1);
  }
}

TEST(Pieces, RecordsReadBackAndDigestsAreSha256) {
  const PieceRecord record{{3, 16}, {0, 40, 640, 20}, ParametersDigest("abc")};
  EXPECT_EQ(record.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const PieceRecord back = ParsePieceRecord(PieceRecordText(record));
  EXPECT_EQ(back.piece, record.piece);
  EXPECT_EQ(back.rect, record.rect);
  EXPECT_EQ(back.digest, record.digest);
  for (const char *bad : {"", "piece=3/16\nrect=[0,40,640]\nsha256=ab\n",
                          "piece=17/16\nrect=[0,40,640,20]\nsha256=ab\n",
                          "rect=[0,40,640,20]\nsha256=ab\n"})
    EXPECT_THROW(ParsePieceRecord(bad), RenderError) << bad;
}

// The same factor from frame to frame, also across the end of the doubles'
// range, where the widths leave doubles for their own exponent.
TEST(Zoom, WidthsStepByOneFactorAndTheEndsAreTheViews) {
  for (const char *end : {"3e-9", "3e-1000"}) {
    SCOPED_TRACE(end);
    Scene from = SmallView(8, 6, 1, 100), to = from;
    from.view.center = {0.25, -0.1};
    from.view.width = 3.0;
    to.view.center = {-0.743643887037151, 0.131825904205330};
    to.view.width = *WideDouble::Parse(end);
    to.maxiter = 2100;
    const ZoomSettings zoom{61, true};
    EXPECT_EQ(ZoomFrame(from, to, zoom, 0), from);
    EXPECT_EQ(ZoomFrame(from, to, zoom, 60).view, to.view);
    EXPECT_EQ(ZoomFrame(from, to, zoom, 60).maxiter, 2100);
    const double step = -(from.view.width / to.view.width).Log10() / 60;
    WideDouble previous = from.view.width;
    for (int k = 1; k <= 60; ++k) {
      const Scene frame = ZoomFrame(from, to, zoom, k);
      EXPECT_NEAR((frame.view.width / previous).Log10(), step, 1e-9) << k;
      previous = frame.view.width;
      // The end view's centre never leaves the picture on the way in.
      if (frame.view.width > 1e-12) {
        EXPECT_LT(std::abs(to.view.center.re.value() - frame.view.center.re.value()),
                  frame.view.width.ToDouble() / 2)
            << k;
      }
      EXPECT_EQ(frame.maxiter, std::lround(100 + 2000.0 * k / 60)) << k;
    }
    EXPECT_EQ(ZoomFrame(from, to, {61, false}, 30).maxiter, 100);
  }
}

template <class... Maps, class Fn> void ForEveryMap(maps::MapList<Maps...>, Fn fn) { (fn(Maps{}), ...); }

TEST(PointMaps, OrbitsMatchAStepByStepReference) {
  EnginePool pool(1);
  const fs::path recorder = PluginPath("recorder");
  // Every map the render can iterate, in both forms.
  std::vector<PointMap> maps;
  ForEveryMap(maps::AllMaps{}, [&](auto map) {
    using Map = decltype(map);
    for (bool julia : {false, true})
      maps.push_back(Map::kFamily == MapFamily::kMultibrot
                         ? PointMap{Map::kFamily, julia, Map::kDegree, {0.45, 0.2}}
                         : PointMap{Map::kFamily, julia, 3, {-0.4, 0.6}});
  });

  const Complex points[] = {{-0.75, 0.1}, {0.3, 0.5}, {-1.6, -0.02}, {0.27, 0.0}, {-0.1, 0.65},
                            {0.8, -0.9}, {-0.2, -0.3}};
  int escaped = 0, bounded = 0;
  for (const PointMap &map : maps) {
    for (const Complex &point : points) {
      // A one-pixel view sits exactly on its centre.
      Scene scene = SmallView(1, 1, 2, 300);
      scene.map = map;
      scene.view.center = point;
      MemorySink sink(PixelFormat::kOutputs, 1, 1);
      pool.Run({recorder, &scene, {0, 0, 1, 1}, PixelFormat::kOutputs, nullptr}, sink);
      const OrbitOutputs got = sink.Outputs(0, 0);
      const Orbit want = Reference(map, point.re, point.im, scene.maxiter, scene.bailout);
      const std::string label = "map " + std::to_string(static_cast<int>(map.family)) +
                                (map.julia ? " julia" : "") + " d" + std::to_string(map.power) +
                                " at " + std::to_string(point.re) + "," + std::to_string(point.im);
      EXPECT_EQ(got.total, want.count) << label;
      EXPECT_EQ(testing::Bits(got.out_x), testing::Bits(want.x)) << label;
      EXPECT_EQ(testing::Bits(got.out_y), testing::Bits(want.y)) << label;
      (want.count < scene.maxiter ? escaped : bounded) += 1;
    }
  }
  // The points cover both kinds of orbit for the maps as a whole.
  EXPECT_GT(escaped, 20);
  EXPECT_GT(bounded, 20);
}


// maxiter auto. Counts of escapes alone decide it, whatever the plug-in:
// trapshade's first method stands for every one.
Scene AutoView(const char *re, const char *im, const char *width, int pixels_wide = 320, int pixels_high = 240) {
  Scene s = SmallView(pixels_wide, pixels_high, 1);
  s.view.center = {*Decimal::Parse(re), *Decimal::Parse(im)};
  s.view.width = *WideDouble::Parse(width);
  s.maxiter_auto = true;
  return s;
}

// Below the doubles' range the probes of the view's corners lie where the
// corners are: around c = i at 1e-500 the orbits leave after some 1300
// iterations, and the picture at the chosen limit is not one colour.
TEST(MaxiterAuto, ADeepViewAroundIShowsItsDetail) {
  EnginePool pool(4);
  const Scene scene = AutoView("0", "1", "1e-500", 48, 36);
  MemorySink sink(RgbFormat(scene.depth), 48, 36);
  const RenderSummary summary = RenderPicture(pool, PluginPath("trapshade"), scene, sink);
  EXPECT_GT(summary.maxiter, 1024);
  EXPECT_LT(summary.limited, summary.picture_samples / 2) << "most orbits escape below the limit";
  int differ = 0;
  for (int y = 0; y < 36; ++y)
    differ += std::memcmp(sink.row(y), sink.row(0), sink.row_bytes()) != 0;
  EXPECT_GT(differ, 18) << "the rows are not alike";
}

// Orbits recognised inside the set count against no limit, but a view
// without them keeps its number, and one with a few keeps it too: the
// numbers of these views are those auto chose before it recognised any.
TEST(MaxiterAuto, ViewsAcrossTheEdgeKeepTheirNumbers) {
  struct Case {
    const char *re, *im, *width;
    int maxiter;
  };
  const Case cases[] = {
      {"-0.1528", "1.0397", "0.001", 256}, // a few orbits inside, among the slow ones
      {"-0.75", "0", "0.1", 4096},         // the valley between the two largest components
      {"-0.75", "0.1", "0.05", 2048},
      {"0.25", "0", "0.01", 4096}, // the cusp
      {"-0.12", "0.75", "0.2", 4096},
      {"-0.16", "1.035", "0.01", 1024},
      {"-1.0", "0.25", "0.05", 2048},
      {"-1.31", "0", "0.1", 512},
      {"-0.7454", "0.113", "0.0001", 1024},
      // Three quarters inside the main cardioid, near its cusp: 32768 before
      // the interior's cost bounded it, at 24,700 iterations a probed orbit.
      {"0.2718978281989034", "0.00700093509370336", "0.001", 4096},
      {"-0.743643887037151", "0.131825904205330", "1e-14", 4096}, // perturbed
      {"-0.743643887037151", "0.131825904205330", "1e-310", 4096}, // with wide differences
  };
  EnginePool pool(4);
  for (const Case &c : cases)
    EXPECT_EQ(ResolveIterations(pool, PluginPath("trapshade"), AutoView(c.re, c.im, c.width), {}).maxiter, c.maxiter)
        << c.re << "," << c.im << " at " << c.width;
}

// Recognised orbits are inside indeed: at 16 times the limit, at least as
// many orbits still run to it; and a disc inside the set is recognised
// at the first limit, however slowly its orbits settle near its edge.
TEST(MaxiterAuto, OrbitsRecognisedInsideNeverEscape) {
  struct Case {
    const char *name, *re, *im, *width;
    double least_share; // of the probe recognised at 256
  };
  const Case cases[] = {
      {"main cardioid", "-0.1", "0", "0.1", 1.0},
      {"a disc in seahorse valley", "-0.743643887037151", "0.131825904205330", "7.152557373046875e-07", 0.65},
      {"the edge", "-0.1528", "1.0397", "0.001", 0.0},
      {"a multibrot", "-0.2", "0.8", "0.5", 0.5},
      {"perturbed, across the edge", "-0.743643887037151", "0.131825904205330", "1e-14", 0.0},
      {"perturbed, inside a period-3 component", "-1.7548776662466927", "0", "1e-14", 0.99},
      {"wide differences", "0", "1", "1e-500", 0.0},
  };
  EnginePool pool(4);
  for (const Case &c : cases) {
    Scene scene = AutoView(c.re, c.im, c.width, 64, 48);
    if (std::string(c.name) == "a multibrot") {
      scene.map.family = MapFamily::kMultibrot;
      scene.map.power = 3;
    }
    const PixelRect rect{0, 0, 64, 48};
    const PathChoice path = ChooseOrbitPath(scene);
    InsideProbe probe(scene, rect, path);
    for (const int limit : {256, 2048}) {
      scene.maxiter = limit;
      scene.maxiter_auto = false;
      const auto reference = path.path == OrbitPath::kPerturbed ? ComputeReferenceOrbit(scene) : nullptr;
      const std::uint64_t inside = probe.Inside(limit, reference.get(), {});
      if (limit == 256) {
        EXPECT_GE(static_cast<double>(inside), c.least_share * 64 * 48) << c.name << ": " << inside;
      }
      Scene longer = scene;
      longer.maxiter = 16 * limit;
      const auto longer_reference = reference ? ComputeReferenceOrbit(longer) : nullptr;
      MemorySink sink(PixelFormat::kOutputs, 64, 48);
      const JobStats ran =
          pool.Run({PluginPath("trapshade"), &longer, rect, PixelFormat::kOutputs, nullptr, longer_reference.get()}, sink);
      EXPECT_LE(inside, ran.limited) << c.name << " at " << limit;
    }
  }
}

} // namespace
} // namespace orbitshade
