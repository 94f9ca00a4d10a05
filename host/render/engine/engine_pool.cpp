// SPDX-License-Identifier: MIT
#include "engine/engine_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "engine/map_dispatch.h"
#include "engine/lane_loops.h"
#include "engine/sample_grid.h"
#include "engine/wide_lanes.h"
#include "plugin_open.h"
#include "render_error.h"
#include "timeline.h"

namespace orbitshade {

namespace {

using RowCounts = PixelFaults;

// The samples a worker runs at once: whole pixels, enough to keep the
// lanes full between the drains at the chunk's end, few enough that a
// cancel takes effect soon and the buffers stay small.
inline constexpr int kChunkSamples = 512;
// A worker takes a row in pieces of this many chunks, so that interactive
// work waits for one piece of a wide row of a saved picture, not the row.
inline constexpr int kPieceChunks = 1;

// What a worker needs to paint one row of a job, and its buffers for the
// samples of one chunk; false when the job was stopped part-way.
struct RowContext {
  OrbitEngine *const *engines;
  int lanes;
  const SampleGrid &grid;
  const PixelRect &rect;
  const std::atomic<bool> &stop;
  const std::stop_token &cancel;
  std::vector<SamplePoint> &points;
  std::vector<OrbitOutputs> &outputs;
  std::vector<int> &places; // of a part's samples among their pixels' ones
  const SampleSubset &subset;
  const ReferenceOrbit *reference; // the perturbed loop's, when it runs
  bool wide;                       // with wide differences
  LoopBuild loops;

  bool Stopped() const {
    return stop.load(std::memory_order_relaxed) || cancel.stop_requested();
  }
  // The lane loops take a plain function pointer and a context, so this turns the context back
  // into the RowContext that RunPixels and its variants pass as `this`.
  static bool StoppedThunk(const void *context) {
    return static_cast<const RowContext *>(context)->Stopped();
  }

  int PixelsPerChunk() const {
    // With 3 x 3 samples a pixel has 9, so a chunk is 512 / 9 = 56 pixels. From 23 x 23 on, one
    // pixel alone exceeds the chunk size, and the maximum keeps the painting loops advancing.
    const int per_pixel = grid.supersample * grid.supersample;
    return std::max(1, kChunkSamples / per_pixel);
  }

  // The samples of pixels first..first+n of row y, in the order their
  // results are averaged: pixel by pixel, each one's rows of samples.
  // Of a part of the samples, those it holds, and their places.
  template <class Point> void GatherSamples(int y, int first, int n, Point point) {
    const int s = grid.supersample;
    const bool whole = subset.Whole();
    points.clear();
    places.clear();
    for (int px = first; px < first + n; ++px) {
      if (!whole && !subset.HoldsPixel(px, y))
        continue;
      for (int sy = 0; sy < s; ++sy)
        for (int sx = 0; sx < s; ++sx) {
          if (!whole) {
            if (!subset.HoldsSample(sy * s + sx, s))
              continue;
            places.push_back((px - first) * s * s + sy * s + sx);
          }
          points.push_back(point(px, sx, y, sy));
        }
    }
    outputs.resize(points.size());
  }

  // Runs the samples of pixels [first, first + n) of row y, pixel by pixel
  // and within a pixel row by row; false when stopped.
  template <class Map> bool RunPixels(int y, int first, int n) {
    if (reference != nullptr) {
      if constexpr (Perturbable<Map>)
        return wide ? RunWidePixels<Map>(y, first, n) : RunPerturbedPixels<Map>(y, first, n);
      else
        throw RenderError(ErrorKind::kUsage, "this point map has no perturbation");
    }
    GatherSamples(y, first, n, [this](int px, int sx, int py, int sy) {
      return SamplePoint{grid.Re(px, sx), grid.Im(py, sy)};
    });
    if (points.empty())
      return true;
    const LaneWork work{engines, lanes, points.data(), static_cast<int>(points.size()),
                        outputs.data(), &StoppedThunk, this};
    return RunLanes<Map>(loops, work);
  }

  // The same samples in the same order by the perturbed loop, as offsets
  // from the centre the reference runs at.
  template <class Map> bool RunPerturbedPixels(int y, int first, int n) {
    GatherSamples(y, first, n, [this](int px, int sx, int py, int sy) {
      return SamplePoint{grid.OffRe(px, sx), grid.OffIm(py, sy)};
    });
    if (points.empty())
      return true;
    const PerturbedWork work{{engines, lanes, points.data(), static_cast<int>(points.size()),
                              outputs.data(), &StoppedThunk, this},
                             reference,
                             grid.center_re,
                             grid.center_im};
    return RunPerturbedLanes<Map>(loops, work);
  }

  // The same by the loop with wide differences.
  template <class Map> bool RunWidePixels(int y, int first, int n) {
    GatherSamples(y, first, n, [this](int px, int sx, int py, int sy) {
      return SamplePoint{grid.WideRe(px, sx), grid.WideIm(py, sy)};
    });
    if (points.empty())
      return true;
    const WidePerturbedWork work{{engines, lanes, points.data(), static_cast<int>(points.size()),
                                  outputs.data(), &StoppedThunk, this},
                                 reference,
                                 grid.center_re,
                                 grid.center_im,
                                 grid.wide_scale.exponent()};
    return RunWidePerturbedSamples<Map>(work);
  }
};

// Pixels [begin, end) of row y into `out`, the first of them.
template <class Map>
bool PaintRgb(RowContext &c, const PixelColouring &colouring, int depth, int y, int begin, int end,
              std::uint8_t *out, RowCounts &counts) {
  const int s = c.grid.supersample;
  for (int first = begin; first < end; first += c.PixelsPerChunk()) {
    const int n = std::min(c.PixelsPerChunk(), end - first);
    if (!c.RunPixels<Map>(y, first, n))
      return false;
    out = colouring.Colour(depth, s * s, c.outputs.data(), n, out, counts);
  }
  return true;
}

template <class Map> bool PaintOutputs(RowContext &c, int y, int begin, int end, std::uint8_t *out) {
  const bool whole = c.subset.Whole();
  if (!whole && y % c.subset.step != 0)
    return true;
  const std::size_t per_pixel = static_cast<std::size_t>(c.grid.supersample * c.grid.supersample);
  for (int first = begin; first < end; first += c.PixelsPerChunk()) {
    const int n = std::min(c.PixelsPerChunk(), end - first);
    if (!c.RunPixels<Map>(y, first, n))
      return false;
    if (whole)
      std::memcpy(out, c.outputs.data(), c.outputs.size() * sizeof(OrbitOutputs));
    else
      for (std::size_t i = 0; i < c.places.size(); ++i)
        std::memcpy(out + static_cast<std::size_t>(c.places[i]) * sizeof(OrbitOutputs), &c.outputs[i],
                    sizeof(OrbitOutputs));
    out += static_cast<std::size_t>(n) * per_pixel * sizeof(OrbitOutputs);
  }
  return true;
}

// How many samples of `rect` a part holds.
std::uint64_t SamplesOf(const SampleSubset &subset, const PixelRect &rect, int supersample) {
  const int per_pixel = supersample * supersample;
  std::uint64_t per_held = 0;
  for (int k = 0; k < per_pixel; ++k)
    per_held += subset.HoldsSample(k, supersample) ? 1 : 0;
  std::uint64_t pixels = 0;
  for (int y = rect.y; y < rect.y + rect.height; ++y)
    for (int x = rect.x; x < rect.x + rect.width; ++x)
      pixels += subset.HoldsPixel(x, y) ? 1 : 0;
  return pixels * per_held;
}

} // namespace

struct EnginePool::Job {
  Job(const RenderJob &request, RowSink &sink, std::stop_token cancel, int workers)
      : request(request), sink(sink), cancel(std::move(cancel)), setup(OrbitSetup::For(*request.scene)),
        grid(request.scene->view),
        row_bytes(static_cast<std::size_t>(request.rect.width) * BytesPerPixel(request.format) *
                  (request.format == PixelFormat::kOutputs
                       ? static_cast<std::size_t>(request.scene->view.supersample * request.scene->view.supersample)
                       : 1)),
        rows(request.rect.height), ring(std::min(rows, std::max(16, 4 * workers))),
        piece_pixels(std::max(1, kPieceChunks * kChunkSamples /
                                     (request.scene->view.supersample * request.scene->view.supersample))),
        pieces((request.rect.width + piece_pixels - 1) / piece_pixels),
        slots(static_cast<std::size_t>(ring), std::vector<std::uint8_t>(row_bytes)),
        slot_row(static_cast<std::size_t>(ring), -1), slot_pieces(static_cast<std::size_t>(ring), 0) {}

  const RenderJob &request;
  RowSink &sink;
  const std::stop_token cancel;
  const OrbitSetup setup;
  const ReferenceOrbit *reference = nullptr; // the perturbed loop's, if it runs
  OrbitTrace *trace = nullptr;               // where a trace's one row goes
  const bool wide_differences =
      request.wide_differences || WideDifferences(request.scene->view);
  std::shared_ptr<const ReferenceOrbit> own_reference;
  const SampleGrid grid;
  std::uint64_t id = 0;
  const std::size_t row_bytes;
  const int rows;
  // Workers render ahead of the delivered rows by at most `ring` rows, so a
  // job's memory grows with its width, not its area.
  const int ring;
  // A row is handed out in `pieces` of `piece_pixels` pixels (the last
  // one shorter); it is ready once all of them are in.
  const int piece_pixels;
  const int pieces;
  // A worker writes its slot without the lock. That works because NextRow gives out a row only
  // when its slot has been delivered, so no two rows in progress share one.
  std::vector<std::vector<std::uint8_t>> slots;
  std::vector<int> slot_row; // the row a slot holds, or -1

  // Under the pool's mutex:
  std::vector<int> slot_pieces; // pieces of the slot's row not yet in
  int next_row = 0;
  int next_piece = 0; // of next_row
  // Rows below `delivered` have gone to the sink, and those from there up to `next_row` are being
  // rendered or waiting in the ring.
  int delivered = 0;
  int in_flight = 0;
  std::exception_ptr failure;
  JobStats stats;
  std::condition_variable_any row_ready; // wakes on the stop token too

  // Atomic because workers poll it in the middle of a row without the mutex.
  std::atomic<bool> stop{false};
};

// Each worker's engines on cache lines of their own.
struct alignas(64) EnginePool::Worker {
  struct Slot {
    std::vector<std::unique_ptr<OrbitEngine>> engines; // one per lane
    std::vector<OrbitEngine *> lanes;
    std::uint64_t prepared_for = 0; // the job the engines were last readied for
  };
  std::map<std::string, Slot> engines; // by plug-in path
  std::vector<std::string> forgotten;  // paths to close, under the pool's mutex
  std::vector<SamplePoint> points;
  std::vector<OrbitOutputs> outputs;
  std::vector<int> places;
};

namespace {
// Starts at 1 because 0 in `prepared_for` means that no job has readied the engines. The counter
// is shared by all pools, so ids do not repeat between them.
std::atomic<std::uint64_t> g_next_job_id{1};
} // namespace

bool RunsAvx2Lanes(LoopBuild build) {
#if defined(ORBITSHADE_AVX2_PATHS)
  static const bool chosen = Avx2Active();
  if (build == LoopBuild::kChosen)
    return chosen;
  if (build == LoopBuild::kAvx2 && !__builtin_cpu_supports("avx2"))
    throw RenderError(ErrorKind::kUsage, "this processor has no AVX2 for the lane loops");
  return build == LoopBuild::kAvx2;
#else
  if (build == LoopBuild::kAvx2)
    throw RenderError(ErrorKind::kUsage, "the lane loops have no AVX2 build on this target");
  return false;
#endif
}

int EnginePool::WorkersFor(int requested) {
  if (requested > 0)
    return std::min(requested, kMaxThreads);
  // hardware_concurrency may return 0 when the count is unknown; one worker is used then.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxThreads));
}

int EnginePool::LanesFor(int requested) {
  return requested > 0 ? std::min(requested, kMaxLanes) : kDefaultLanes;
}

EnginePool::EnginePool(int workers, int lanes) : lanes_(LanesFor(lanes)) {
  const int n = std::max(1, workers);
  // All workers are made before the first thread starts, since the threads index `workers_` and a
  // growing vector could move its elements under them.
  for (int i = 0; i < n; ++i)
    workers_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < n; ++i)
    threads_.emplace_back(&EnginePool::WorkerLoop, this, static_cast<std::size_t>(i));
}

EnginePool::~EnginePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread &t : threads_)
    t.join();
  timeline::Mark("workers-joined");
  workers_.clear();
  timeline::Mark("engines-closed");
}

EnginePool::Job *EnginePool::NextPiece(int &row, int &piece) {
  for (std::size_t q = 0; q < std::size(jobs_); ++q) {
    // The first client after the one served last, in the order of their
    // numbers and round again; of its jobs the least order, then the oldest.
    const std::uint64_t last = last_client_[q];
    Job *best = nullptr;
    auto before = [last](const Job &a, const Job &b) {
      const bool a_later = a.request.client > last, b_later = b.request.client > last;
      if (a_later != b_later)
        return a_later;
      if (a.request.client != b.request.client)
        return a.request.client < b.request.client;
      if (a.request.order != b.request.order)
        return a.request.order < b.request.order;
      return a.id < b.id;
    };
    for (Job *job : jobs_[q]) {
      if (job->stop.load(std::memory_order_relaxed) || job->next_row >= job->rows ||
          (job->next_piece == 0 && job->next_row >= job->delivered + job->ring))
        continue;
      if (best == nullptr || before(*job, *best))
        best = job;
    }
    if (best != nullptr) {
      row = best->next_row;
      piece = best->next_piece;
      if (piece == 0)
        best->slot_pieces[static_cast<std::size_t>(row % best->ring)] = best->pieces;
      if (++best->next_piece == best->pieces) {
        best->next_piece = 0;
        ++best->next_row;
      }
      ++best->in_flight;
      last_client_[q] = best->request.client;
      return best;
    }
  }
  return nullptr;
}

void EnginePool::WorkerLoop(std::size_t index) {
  Worker &worker = *workers_[index];
  const int me = static_cast<int>(index);
  timeline::Mark("worker-started", me);
  std::unique_lock lock(mutex_);
  for (;;) {
    Job *job = nullptr;
    int row = 0, piece = 0;
    for (;;) {
      if (!worker.forgotten.empty()) {
        // Only this thread touches its engines: closed outside the lock.
        const std::vector<std::string> gone = std::exchange(worker.forgotten, {});
        lock.unlock();
        for (const std::string &path : gone)
          worker.engines.erase(path);
        lock.lock();
        continue;
      }
      if (stopping_ || (job = NextPiece(row, piece)) != nullptr)
        break;
      work_.wait(lock);
    }
    if (job == nullptr)
      return;
    lock.unlock();

    RowCounts counts;
    std::uint64_t iterations = 0, limited = 0;
    bool complete = false;
    std::exception_ptr failure;
    const long job_id = static_cast<long>(job->id);
    timeline::Mark("row-begin", me, job_id, row);
    try {
      Worker::Slot &slot = worker.engines[job->request.plugin.string()];
      if (slot.engines.size() < static_cast<std::size_t>(lanes_)) {
        // The system loader opens one library at a time: taken in turns,
        // worker by worker, the first workers render while the last still
        // wait, instead of all of them starting together once the last
        // instance is open.
        timeline::Mark("open-begin", me, job_id);
        const std::lock_guard opening(opening_);
        while (slot.engines.size() < static_cast<std::size_t>(lanes_)) {
          slot.prepared_for = 0;
          slot.engines.push_back(std::make_unique<OrbitEngine>(
              OpenPlugin(job->request.plugin, PluginLibrary::Instance::kPrivate)));
          slot.lanes.push_back(slot.engines.back().get());
        }
        timeline::Mark("open-end", me, job_id);
      }
      if (job->trace != nullptr) {
        // One lane readied, not all: the histories of a long orbit are large.
        slot.prepared_for = 0;
        *job->trace = TraceOrbit(*slot.lanes.front(), *job->request.scene, job->reference, job->cancel);
        complete = true;
      } else {
        if (slot.prepared_for != job->id) {
          slot.prepared_for = 0;
          for (int k = 0; k < lanes_; ++k)
            slot.lanes[static_cast<std::size_t>(k)]->Prepare(job->setup);
          slot.prepared_for = job->id;
        }
        RowContext context{slot.lanes.data(), lanes_,         job->grid,          job->request.rect,
                           job->stop,         job->cancel,    worker.points,      worker.outputs,
                           worker.places,     job->request.subset, job->reference, job->wide_differences,
                           job->request.loops};
        const int y = job->request.rect.y + row;
        const int offset = piece * job->piece_pixels;
        const int begin = job->request.rect.x + offset;
        const int end = std::min(begin + job->piece_pixels, job->request.rect.x + job->request.rect.width);
        const std::size_t pixel_bytes = job->row_bytes / static_cast<std::size_t>(job->request.rect.width);
        std::uint8_t *out = job->slots[static_cast<std::size_t>(row % job->ring)].data() +
                            static_cast<std::size_t>(offset) * pixel_bytes;
        complete = WithMap(job->request.scene->map, [&](auto map) {
          using Map = decltype(map);
          if (job->request.format == PixelFormat::kOutputs)
            return PaintOutputs<Map>(context, y, begin, end, out);
          return PaintRgb<Map>(context, *job->request.colours, job->request.scene->depth, y, begin, end, out,
                               counts);
        });
      }
      for (int k = 0; k < lanes_; ++k) {
        iterations += slot.lanes[static_cast<std::size_t>(k)]->TakeIterations();
        limited += slot.lanes[static_cast<std::size_t>(k)]->TakeLimited();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    timeline::Mark("row-end", me, job_id, row);

    lock.lock();
    --job->in_flight;
    job->stats.iterations += iterations;
    job->stats.limited += limited;
    if (failure) {
      if (!job->failure)
        job->failure = failure;
      job->stop = true;
    }
    bool row_done = false;
    if (!failure && complete) {
      const std::size_t slot = static_cast<std::size_t>(row % job->ring);
      job->stats.nan_pixels += counts.nan;
      job->stats.infinite_pixels += counts.infinite;
      if (--job->slot_pieces[slot] == 0) {
        row_done = true;
        job->slot_row[slot] = row;
      }
    }
    // The caller waits for one row, or for a stopped job's last worker: a
    // wake for every row costs narrow jobs (tiles) dearly.
    if (failure || !complete || (row_done && row == job->delivered) || (job->stop && job->in_flight == 0))
      job->row_ready.notify_all();
  }
}

void EnginePool::Forget(const std::filesystem::path &plugin) {
  {
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<Worker> &worker : workers_)
      worker->forgotten.push_back(plugin.string());
  }
  work_.notify_all();
}

JobStats EnginePool::Run(const RenderJob &request, RowSink &sink, std::stop_token cancel,
                         ProgressObserver *progress, Phase phase) {
  return RunJob(request, sink, std::move(cancel), progress, phase, nullptr);
}

OrbitTrace EnginePool::Trace(const RenderJob &request, std::stop_token cancel) {
  if (request.format != PixelFormat::kOutputs)
    throw RenderError(ErrorKind::kInternal, "a trace is of outputs");
  // Its one row is the trace, not pixels.
  struct : RowSink {
    void WriteRow(int, const std::uint8_t *) override {}
  } sink;
  OrbitTrace trace;
  RunJob(request, sink, std::move(cancel), nullptr, Phase::kRender, &trace);
  return trace;
}

JobStats EnginePool::RunJob(const RenderJob &request, RowSink &sink, std::stop_token cancel,
                            ProgressObserver *progress, Phase phase, OrbitTrace *trace) {
  if (request.scene == nullptr)
    throw RenderError(ErrorKind::kInternal, "a render job without a description");
  const View &view = request.scene->view;
  const PixelRect &r = request.rect;
  if (r.width < 1 || r.height < 1 || r.x < 0 || r.y < 0 || r.x > view.pixels_wide - r.width ||
      r.y > view.pixels_high - r.height)
    throw RenderError(ErrorKind::kInternal, "the rectangle " + std::to_string(r.width) + "x" +
                                               std::to_string(r.height) + " at " +
                                               std::to_string(r.x) + "," + std::to_string(r.y) +
                                               " is not inside the picture");
  if (request.format != PixelFormat::kOutputs && request.colours == nullptr)
    throw RenderError(ErrorKind::kInternal, "colours need a colour plan");
  if (request.format != PixelFormat::kOutputs && !request.subset.Whole())
    throw RenderError(ErrorKind::kInternal, "a part of the samples is of outputs");

  Job job(request, sink, cancel, workers());
  job.id = g_next_job_id.fetch_add(1);
  job.trace = trace;
  job.reference = request.reference;
  if (job.reference == nullptr) {
    const PathChoice choice = ChooseOrbitPath(*request.scene);
    if (choice.refusal)
      throw choice.refusal->Error();
    if (choice.path == OrbitPath::kPerturbed) {
      job.own_reference = ComputeReferenceOrbit(*request.scene, cancel, progress);
      job.reference = job.own_reference.get();
    }
  }
  std::list<Job *> &queue = jobs_[static_cast<std::size_t>(request.priority)];
  {
    std::lock_guard lock(mutex_);
    queue.push_back(&job);
  }
  timeline::Mark("job-start", -1, static_cast<long>(job.id), job.rows);
  work_.notify_all();

  std::exception_ptr failure;
  try {
    std::unique_lock lock(mutex_);
    while (job.delivered < job.rows && !job.failure && !cancel.stop_requested()) {
      const std::size_t slot = static_cast<std::size_t>(job.delivered % job.ring);
      if (!job.row_ready.wait(lock, cancel, [&] { return job.slot_row[slot] == job.delivered || job.failure; }) ||
          job.failure)
        break;
      lock.unlock();
      sink.WriteRow(job.delivered, job.slots[slot].data());
      if (progress != nullptr)
        progress->OnProgress(phase, job.delivered + 1, job.rows);
      lock.lock();
      job.slot_row[slot] = -1;
      ++job.delivered;
      if (job.next_row < job.rows) { // a slot is free for one more row
        if (job.pieces > 1)
          work_.notify_all();
        else
          work_.notify_one();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  timeline::Mark("job-delivered", -1, static_cast<long>(job.id), job.delivered);
  {
    std::unique_lock lock(mutex_);
    job.stop = true;
    job.row_ready.wait(lock, [&] { return job.in_flight == 0; });
    queue.remove(&job);
  }
  if (failure)
    std::rethrow_exception(failure);
  if (job.failure)
    std::rethrow_exception(job.failure);
  if (job.delivered < job.rows)
    throw RenderError(ErrorKind::kCancelled, "the render was cancelled");

  const std::uint64_t per_pixel =
      static_cast<std::uint64_t>(view.supersample) * static_cast<std::uint64_t>(view.supersample);
  job.stats.samples = request.subset.Whole()
                          ? static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height) * per_pixel
                          : SamplesOf(request.subset, r, view.supersample);
  return job.stats;
}

} // namespace orbitshade
