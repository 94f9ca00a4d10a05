// SPDX-License-Identifier: MIT
// Worker threads that outlive a picture. Each worker keeps one private
// instance of every plug-in it has run (a loaded plug-in serves one orbit at
// a time), so a render of any rectangle of any view is a job on the pool,
// and the next job with the same plug-in starts without loading anything.
// Every pixel depends on its own coordinates only: a job gives the same
// bytes for any number of workers and any split of a picture.
#pragma once

#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "job_control.h"
#include "deep/reference_orbit.h"
#include "description/limits.h"
#include "description/scene.h"
#include "engine/lane_build.h"
#include "engine/orbit_trace.h"
#include "pixels/pixel_colouring.h"
#include "pixels/row_sink.h"

namespace orbitshade {

// One rectangle of the picture `scene` describes, rendered with `plugin`.
struct RenderJob {
  std::filesystem::path plugin;
  const Scene *scene = nullptr;
  PixelRect rect;
  PixelFormat format = PixelFormat::kRgb8;
  const PixelColouring *colours = nullptr; // for the RGB formats
  // The reference orbit of the scene's view, to run the perturbed loop with.
  // Without one the job runs the loop ChooseOrbitPath picks, computing a
  // reference itself when that is the perturbed one.
  const ReferenceOrbit *reference = nullptr;
  Priority priority = Priority::kBatch;
  // Whose job it is, and how soon it is wanted among that one's jobs
  // (lower first): workers take rows of a class's clients in turn, and of a
  // client's jobs the one of least order, then the oldest.
  std::uint64_t client = 0;
  double order = 0;
  // The perturbed loop with wide differences (engine/wide_lanes.h) where
  // plain ones would do: for benchmarks and tests that set the two loops
  // side by side on one view. Below kMinPlainDifferenceSpacing it runs anyway.
  bool wide_differences = false;
  // The build of the plain and perturbed lane loops (lane_build.h).
  LoopBuild loops = LoopBuild::kChosen;
};

struct JobStats {
  std::uint64_t samples = 0;
  std::uint64_t iterations = 0;
  // Samples whose orbits ran all maxiter iterations (OrbitEngine::TakeLimited).
  std::uint64_t limited = 0;
  std::uint64_t nan_pixels = 0;      // pixels with a NaN sample
  std::uint64_t infinite_pixels = 0; // pixels with an infinite sample
};

class EnginePool {
public:
  // `workers` threads, started at once and idle until a job comes. Each
  // runs `lanes` orbits in lockstep on as many private instances of a
  // plug-in (LanesFor); the pixels do not depend on it.
  explicit EnginePool(int workers, int lanes = 0);
  ~EnginePool();
  EnginePool(const EnginePool &) = delete;
  EnginePool &operator=(const EnginePool &) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }
  int lanes() const { return lanes_; }

  // Renders the job's rows into `sink`, in order, on the calling thread,
  // while the workers render ahead of it by a bounded number of rows. Jobs
  // from several threads run side by side, by their priority. Throws
  // RenderError: the cancelled kind once `stop` is requested (the job stops
  // within a row), a plug-in's fault, or whatever the sink throws. The pool
  // stays usable.
  JobStats Run(const RenderJob &job, RowSink &sink, std::stop_token stop = {},
               ProgressObserver *progress = nullptr, Phase phase = Phase::kRender);

  // The orbit of the one sample of the job's one-pixel picture with its
  // points (TraceOrbit), on a worker's instance of the plug-in, as a job of
  // one row; `job.format` must be the outputs. Throws RenderError: the
  // cancelled kind once `stop` is requested, within a few thousand
  // iterations even of an orbit that never escapes.
  OrbitTrace Trace(const RenderJob &job, std::stop_token stop = {});

  // Closes every worker's instances of `plugin` (by path), each worker
  // between its rows, so none is closed under a row it runs. For a library
  // that no job uses any more: a later job would open it again.
  void Forget(const std::filesystem::path &plugin);

  // The number of workers a thread-count setting stands for: every core for 0.
  static int WorkersFor(int requested);
  // The number of lanes a setting stands for: 1 to 4, and for 0 the number
  // bench/ measured fastest on the plug-ins' methods.
  static int LanesFor(int requested);
  static constexpr int kDefaultLanes = 4;

private:
  struct Job;
  struct Worker;

  JobStats RunJob(const RenderJob &job, RowSink &sink, std::stop_token stop, ProgressObserver *progress,
                  Phase phase, OrbitTrace *trace);
  void WorkerLoop(std::size_t index);
  Job *NextRow(int &row);

  int lanes_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::list<Job *> jobs_[2];           // by Priority, oldest first
  std::uint64_t last_client_[2] = {}; // by Priority: whose row was taken last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

} // namespace orbitshade
