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
#include <iterator>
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

// A part of a picture's samples, chosen by where they lie, so that jobs of
// several parts compute each sample once: the pixels whose column and row
// in the picture are both multiples of `step` but not both of `coarser`,
// and of each of those all its samples, its lead sample, or the others.
struct SampleSubset {
  enum class Of { kAll, kLead, kOthers };
  int step = 1;
  int coarser = 0; // 0: none left out
  Of samples = Of::kAll;

  bool Whole() const { return step == 1 && coarser == 0 && samples == Of::kAll; }
  bool HoldsPixel(int x, int y) const {
    return x % step == 0 && y % step == 0 && !(coarser > 0 && x % coarser == 0 && y % coarser == 0);
  }
  // Sample k (row by row) of an s x s pixel.
  bool HoldsSample(int k, int s) const {
    return samples == Of::kAll || (samples == Of::kLead) == (k == Lead(s));
  }
  // The sample a pixel is painted by on its own: the one nearest its centre.
  static int Lead(int s) { return s / 2 * s + s / 2; }
};

// The parts a picture's samples may be computed in, coarse to fine, no
// sample in two: one sample a pixel on every 8th, 4th and 2nd column and
// row, then on every pixel, then the other samples of each pixel. Each
// part but the last doubles the resolution a picture of its pixels so far
// is painted at.
inline constexpr SampleSubset kPasses[] = {{8, 0, SampleSubset::Of::kLead},
                                           {4, 8, SampleSubset::Of::kLead},
                                           {2, 4, SampleSubset::Of::kLead},
                                           {1, 2, SampleSubset::Of::kLead},
                                           {1, 0, SampleSubset::Of::kOthers}};
inline constexpr int kPassCount = static_cast<int>(std::size(kPasses));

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
  // The samples computed, for the outputs format: the places of the others
  // in its rows hold nothing a caller may read.
  SampleSubset subset = {};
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
  // from several threads run side by side, by their priority; workers take
  // rows in pieces of a few hundred samples, so that an interactive job
  // waits for no more than one piece of a batch job on each. Throws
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
  Job *NextPiece(int &row, int &piece);

  int lanes_;
  std::mutex mutex_;
  // Held by a worker while it opens its private instances (see WorkerLoop).
  std::mutex opening_;
  std::condition_variable work_;
  std::list<Job *> jobs_[3];           // by Priority, oldest first
  std::uint64_t last_client_[3] = {}; // by Priority: whose row was taken last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

} // namespace orbitshade
