// SPDX-License-Identifier: MIT
#include "renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>

#include "exit_codes.h"
#include "orbit_engine.h"
#include "output_file.h"
#include "plugin_library.h"
#include "png_io.h"
#include "progress.h"

namespace orbitshade {

// Renders a picture with several threads and writes it row by row in order. A coarse preview pass
// first finds the value range of each colour channel; then workers paint rows into a ring of
// buffers while the calling thread takes them out in sequence and encodes the PNG. Each worker has
// an engine of its own, used in both passes, and shares only the read-only painter and the ring.
// The flag defined here is set by the signal handler and polled throughout, and a stop or failure
// leaves by exception before the output is committed.
std::atomic<int> g_stop_signal{0};

namespace {

using Clock = std::chrono::steady_clock;

// Relaxed order is enough: the flag carries no other data with it, and this is called for every
// pixel.
bool Stopping() { return g_stop_signal.load(std::memory_order_relaxed) != 0; }

// Call this only after Stopping returned true: any value other than SIGTERM is reported as SIGINT.
[[noreturn]] void ThrowStopped() {
  const int signal = g_stop_signal.load();
  throw CommandError(signal == SIGTERM ? kExitTerminated : kExitInterrupted,
                     std::string("interrupted by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                         "; no picture written");
}

// Splits the number into bytes and scales each to 0 to 1: ff8000 gives 1, 128/255 or about 0.502,
// and 0. The text must have passed CheckColour.
Rgb ParseColour(const std::string &hex) {
  const unsigned value = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
  return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

// Where a pixel's samples lie in the plane; the preview uses the same view
// on a coarser grid.
struct View {
  // scale is the width of one pixel in the plane and serves both axes, so pixels are square and
  // the height of the view follows from the picture's shape. A view 3.0 wide on 800 pixels has a
  // scale of 0.00375.
  double center_re, center_im, scale;
  int width, height, supersample;

  View(const RenderParams &p, int w, int h)
      : center_re(p.center.first), center_im(p.center.second), scale(p.view_width / w), width(w),
        height(h), supersample(p.supersample) {}

  // Samples sit at the centres of their sub-cells: with supersample 2 they lie at 0.25 and 0.75 of
  // the pixel, with 1 at its middle. For 4 pixels over a width of 3.0, pixel 0 is (0.5 - 2) * 0.75
  // = -1.125 from the centre.
  double Re(int px, int sx) const {
    return center_re + ((px + (sx + 0.5) / supersample) - width / 2.0) * scale;
  }
  // The sign is reversed against Re because rows count downwards while the imaginary axis points
  // up.
  double Im(int py, int sy) const {
    return center_im - ((py + (sy + 0.5) / supersample) - height / 2.0) * scale;
  }
};

// The outputs that drive the colour, one per colour channel.
struct Channels {
  int count;
  // Only the first count entries are set; the others are null and must not be called.
  double (*value[3])(const OrbitOutputs &);
};

Channels ChannelsFor(const std::string &channel) {
  static constexpr auto out_x = [](const OrbitOutputs &o) { return o.out_x; };
  static constexpr auto out_y = [](const OrbitOutputs &o) { return o.out_y; };
  static constexpr auto total = [](const OrbitOutputs &o) { return o.total; };
  if (channel == "rgb")
    return {3, {out_x, out_y, total}};
  if (channel == "out_x")
    return {1, {out_x}};
  if (channel == "out_y")
    return {1, {out_y}};
  return {1, {total}};
}

// Runs fn(worker, row) for every row, rows handed out to the workers as
// they become free. Rethrows the first worker failure.
template <typename Fn> void ParallelRows(std::vector<OrbitEngine> &engines, int rows, Fn fn) {
  // The shared counter gives each row to exactly one worker. fn runs concurrently, so it may write
  // only to data belonging to its own row or worker.
  std::atomic<int> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < engines.size(); ++w) {
    threads.emplace_back([&, w] {
      try {
        for (int row; !Stopping() && (row = next.fetch_add(1)) < rows;)
          fn(engines[w], w, row);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure)
          failure = std::current_exception();
        // Moving the counter to the end makes the other workers stop after the row they are on.
        next.store(rows);
      }
    });
  }
  for (std::thread &t : threads)
    t.join();
  // All threads are joined by now, so failure can be read without the lock. A worker's exception
  // takes precedence over a stop request.
  if (failure)
    std::rethrow_exception(failure);
  if (Stopping())
    ThrowStopped();
}

struct ChannelScale {
  ValueRange range;
  std::vector<double> quantiles; // for an equalised scale
};

constexpr int kEqualisationSteps = 1024;

std::vector<ChannelScale> ColourScales(const RenderParams &p, const Channels &channels,
                                       std::vector<OrbitEngine> &engines, std::uint64_t &samples) {
  std::vector<ChannelScale> scales(static_cast<std::size_t>(channels.count));
  // A fixed range needs no preview: no orbits are run, samples stays as it was and the quantiles
  // stay empty.
  if (p.range.size() == 2) {
    for (ChannelScale &s : scales)
      s.range = {p.range[0], p.range[1]};
    return scales;
  }
  // The same view on a grid whose longer side is the preview size (or the
  // picture itself when that is smaller).
  const double aspect = static_cast<double>(p.height) / p.width;
  int pw = std::min(p.width, p.preview);
  int ph = std::max(1, static_cast<int>(std::lround(pw * aspect)));
  if (ph > p.preview) {
    ph = std::min(p.height, p.preview);
    pw = std::max(1, static_cast<int>(std::lround(ph / aspect)));
  }
  RenderParams preview = p;
  preview.supersample = 1;
  const View view(preview, pw, ph);
  std::vector<OrbitOutputs> values(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph));
  ParallelRows(engines, ph, [&](OrbitEngine &engine, std::size_t, int row) {
    // Each row is a separate stretch of values, so the workers need no lock.
    for (int px = 0; px < pw; ++px)
      values[static_cast<std::size_t>(row) * pw + px] = engine.Run(view.Re(px, 0), view.Im(row, 0));
  });
  samples += values.size();
  std::vector<double> channel(values.size());
  // One set of preview orbits serves every channel: each pass picks a different output from the
  // same results.
  for (int c = 0; c < channels.count; ++c) {
    std::transform(values.begin(), values.end(), channel.begin(), channels.value[c]);
    ChannelScale &scale = scales[static_cast<std::size_t>(c)];
    scale.range = RobustRange(channel, p.clip_low, p.clip_high);
    if (p.scale == "equalize")
      scale.quantiles = Quantiles(channel, kEqualisationSteps);
  }
  return scales;
}

// Bytes of one row: RGB, 8 or 16 bits per channel, big-endian.
void StoreSample(std::uint8_t *&out, double value, int depth) {
  // Out-of-range values are clamped before rounding. At 8 bits 0.5 becomes 128; at 16 bits it
  // becomes 32768, stored as 0x80 0x00. The caller's pointer moves on by one or two bytes.
  const double v = std::clamp(value, 0.0, 1.0);
  if (depth == 8) {
    *out++ = static_cast<std::uint8_t>(std::lround(v * 255.0));
  } else {
    const auto wide = static_cast<std::uint16_t>(std::lround(v * 65535.0));
    *out++ = static_cast<std::uint8_t>(wide >> 8);
    *out++ = static_cast<std::uint8_t>(wide & 0xFF);
  }
}

// The alignment gives each worker's totals a cache line of their own, so that updates by one do
// not slow down another.
struct alignas(64) RowCounts {
  std::uint64_t nan = 0;
  std::uint64_t infinite = 0;
};

class RowPainter {
public:
  RowPainter(const RenderParams &p, const Channels &channels, std::vector<ColourMap> maps)
      : view_(p, p.width, p.height), channels_(channels), maps_(std::move(maps)), depth_(p.depth),
        samples_per_pixel_(p.supersample * p.supersample) {}

  // Painting is const because all workers share one painter; what changes belongs to the caller:
  // the engine, the row buffer and the totals. Samples are turned into colours first and averaged
  // afterwards, so a NaN sample adds its own colour instead of spoiling the whole pixel. On a stop
  // request the row is left incomplete, which is harmless because the render then ends without
  // committing.
  void Paint(OrbitEngine &engine, int row, std::uint8_t *out, RowCounts &totals) const {
    const int s = view_.supersample;
    RowCounts counts; // added to the worker's totals once per row
    for (int px = 0; px < view_.width && !Stopping(); ++px) {
      double r = 0, g = 0, b = 0;
      bool nan = false, infinite = false;
      for (int sy = 0; sy < s; ++sy) {
        for (int sx = 0; sx < s; ++sx) {
          const OrbitOutputs o = engine.Run(view_.Re(px, sx), view_.Im(row, sy));
          if (channels_.count == 1) {
            const double v = channels_.value[0](o);
            nan |= std::isnan(v);
            infinite |= std::isinf(v);
            const Rgb c = maps_[0].Map(v);
            r += c.r;
            g += c.g;
            b += c.b;
          } else {
            // With three channels each output drives one colour by its position in its own range.
            // A value that is not finite adds 0 to its channel, and the NaN and infinity colours
            // are not used.
            double *sums[3] = {&r, &g, &b};
            for (int c = 0; c < 3; ++c) {
              const double v = channels_.value[c](o);
              nan |= std::isnan(v);
              infinite |= std::isinf(v);
              *sums[c] += std::isfinite(v) ? maps_[static_cast<std::size_t>(c)].Position(v) : 0.0;
            }
          }
        }
      }
      // The flags count pixels, not samples: a pixel with four NaN samples adds 1.
      counts.nan += nan;
      counts.infinite += infinite;
      StoreSample(out, r / samples_per_pixel_, depth_);
      StoreSample(out, g / samples_per_pixel_, depth_);
      StoreSample(out, b / samples_per_pixel_, depth_);
    }
    totals.nan += counts.nan;
    totals.infinite += counts.infinite;
  }

private:
  View view_;
  Channels channels_;
  std::vector<ColourMap> maps_;
  int depth_;
  double samples_per_pixel_;
};

// Returns 0 when the system does not tell, and CheckMemory then lets the render proceed.
std::uint64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                               : 0;
}

// Estimates the large allocations before any is made and refuses above three quarters of physical
// memory. The history arrays dominate at high iteration limits: 400 iterations need 4 * 401 * 8 =
// 12832 bytes per worker, 100 million need about 3.2 GB. The sums are done in double so that they
// cannot overflow an integer.
void CheckMemory(const RenderParams &p, int workers, int ring_rows) {
  const double per_worker = 4.0 * (p.maxiter + 1.0) * sizeof(double) + sizeof(OrbitState);
  const double row_bytes = 3.0 * p.width * (p.depth / 8);
  const double preview = static_cast<double>(p.preview) * p.preview * sizeof(OrbitOutputs) * 2;
  const double needed = workers * per_worker + ring_rows * row_bytes + preview;
  const std::uint64_t available = PhysicalMemory();
  if (available != 0 && needed > 0.75 * static_cast<double>(available))
    throw CommandError(kExitBadSize,
                       "the render needs about " + std::to_string(static_cast<long long>(needed / 1e6)) +
                           " MB, more than this machine's memory allows (lower --maxiter, "
                           "--threads or --width)");
}

} // namespace

int WorkerCount(int requested) {
  if (requested > 0)
    return requested;
  // hardware_concurrency may return 0 when the number of cores is unknown, and one worker is used
  // then.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxThreads));
}

RenderSummary RenderPicture(const RenderParams &p, const std::string &params_text,
                            const std::string &title) {
  const auto start = Clock::now();
  RenderSummary summary;
  summary.width = p.width;
  summary.height = p.height;
  // More workers than rows would have nothing to do.
  const int workers = std::min(WorkerCount(p.threads), p.height);
  summary.threads = workers;
  // Four rows per worker, at least 16 and never more than the picture has: 8 workers get 32 rows,
  // 2 workers get 16.
  const int ring_rows = std::min(p.height, std::max(16, 4 * workers));
  CheckMemory(p, workers, ring_rows);

  try {
    std::vector<OrbitEngine> engines;
    // Reserving first keeps finished engines in place while others are added; each method was
    // bound with the address of its engine's record. Every worker opens a private instance, since
    // an instance may run orbits in one thread only.
    engines.reserve(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w)
      engines.emplace_back(OpenPluginForCommand(p.plugin, PluginLibrary::Instance::kPrivate), p);

    const Channels channels = ChannelsFor(p.channel);
    std::vector<ColourMap> maps;
    const Rgb nan = ParseColour(p.nan_colour), infinite = ParseColour(p.inf_colour);
    for (ChannelScale &scale : ColourScales(p, channels, engines, summary.samples)) {
      summary.ranges.push_back(scale.range);
      maps.emplace_back(channels.count == 1 ? Palette::FromOption(p.palette) : Palette::Builtin("grey"),
                        scale.range, p.cycles, nan, infinite, std::move(scale.quantiles));
    }
    const RowPainter painter(p, channels, std::move(maps));

    AtomicOutputFile output(p.output);
    PngWriter png(output.file(), p.width, p.height, p.depth,
                  {{kParamsKeyword, params_text},
                   {"Software", "orbitshade " ORBITSHADE_VERSION},
                   {"Title", title}});

    // A ring of rows: workers render ahead of the writer by at most
    // ring_rows rows; the writer takes them in order.
    const std::size_t row_bytes = static_cast<std::size_t>(p.width) * 3 * (p.depth / 8);
    std::vector<std::vector<std::uint8_t>> slots(static_cast<std::size_t>(ring_rows),
                                                 std::vector<std::uint8_t>(row_bytes));
    // Holds the number of the finished row waiting in each slot, or -1. Together with written and
    // abort it is guarded by the mutex.
    std::vector<int> slot_row(static_cast<std::size_t>(ring_rows), -1);
    std::vector<RowCounts> counts(static_cast<std::size_t>(workers));
    std::mutex mutex;
    std::condition_variable row_done, row_free;
    int written = 0;
    bool abort = false;
    std::exception_ptr failure;
    std::atomic<int> next_row{0};

    auto work = [&](std::size_t w) {
      try {
        for (;;) {
          const int row = next_row.fetch_add(1);
          if (row >= p.height)
            return;
          const std::size_t slot = static_cast<std::size_t>(row % ring_rows);
          {
            std::unique_lock lock(mutex);
            // Row r shares its slot with row r - ring_rows, so it must wait until that one is
            // written. With 16 slots and nothing written, rows 0 to 15 may start and row 16 waits
            // for row 0. Rows are handed out in order, so the row the writer needs next is never
            // held back here.
            row_free.wait(lock, [&] { return abort || row < written + ring_rows; });
            if (abort)
              return;
          }
          // Painting needs no lock: the slot belongs to this worker until its row number is
          // entered below.
          painter.Paint(engines[w], row, slots[slot].data(), counts[w]);
          {
            std::lock_guard lock(mutex);
            slot_row[slot] = row;
          }
          row_done.notify_all();
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure)
          failure = std::current_exception();
        abort = true;
        row_done.notify_all();
        row_free.notify_all();
      }
    };

    std::vector<std::thread> threads;
    // Used on success as well as on failure, because destroying a thread that is still joinable
    // ends the program. Raising abort wakes workers that wait for a free slot.
    auto stop_workers = [&] {
      {
        std::lock_guard lock(mutex);
        abort = true;
      }
      row_free.notify_all();
      for (std::thread &t : threads)
        if (t.joinable())
          t.join();
    };
    ProgressBar progress(ProgressWanted(p.progress, p.quiet), "rendering");
    try {
      // Starting the threads inside the try block means that, if one cannot be created, those
      // already running are still joined.
      for (int w = 0; w < workers; ++w)
        threads.emplace_back(work, static_cast<std::size_t>(w));
      for (int row = 0; row < p.height; ++row) {
        const std::size_t slot = static_cast<std::size_t>(row % ring_rows);
        {
          std::unique_lock lock(mutex);
          // The signal handler cannot notify a condition variable, so the wait times out every 50
          // ms to look at the stop flag.
          while (slot_row[slot] != row && !abort && !Stopping())
            row_done.wait_for(lock, std::chrono::milliseconds(50));
          if (abort || Stopping())
            break;
        }
        // Encoding runs without the lock; no worker can reuse this slot until written moves past
        // the row.
        png.WriteRow(slots[slot].data());
        {
          std::lock_guard lock(mutex);
          written = row + 1;
          slot_row[slot] = -1;
        }
        row_free.notify_all();
        progress.Update(row + 1, p.height);
      }
    } catch (...) {
      stop_workers();
      throw;
    }
    stop_workers();
    progress.Clear();
    // The bar is already cleared, so an error message starts on a clean line. Both exits come
    // before Finish and Commit.
    if (failure)
      std::rethrow_exception(failure);
    if (Stopping())
      ThrowStopped();

    png.Finish();
    output.Commit();

    // The engines also ran the preview, so its iterations are included in this sum.
    for (const OrbitEngine &engine : engines)
      summary.iterations += engine.iterations();
    for (const RowCounts &c : counts) {
      summary.nan_pixels += c.nan;
      summary.infinite_pixels += c.infinite;
    }
    // samples already holds the preview's count: 800 x 600 with one sample per pixel and a 256 x
    // 192 preview gives 480000 + 49152 = 529152. Each side is widened before multiplying because
    // the product can exceed an int.
    summary.samples += static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height) *
                       static_cast<std::uint64_t>(p.supersample * p.supersample);
  } catch (const std::bad_alloc &) {
    // This also covers a worker that ran out of memory, as its exception is rethrown inside the
    // try block.
    throw CommandError(kExitBadSize, "out of memory: the picture is too large for this machine");
  }
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

// The time spans the whole render, with plug-in loading and preview, so the rates are averages
// over all of it. A picture of 800 x 600 in 0.5 s is reported as 0.96 Mpixel/s.
std::string SummaryLine(const RenderSummary &s) {
  const double pixels = static_cast<double>(s.width) * s.height;
  char line[320];
  std::snprintf(line, sizeof line,
                "%dx%d in %.3f s with %d thread%s: %.2f Mpixel/s, %.1f M iterations/s, "
                "%llu NaN pixel%s, %llu infinite",
                s.width, s.height, s.seconds, s.threads, s.threads == 1 ? "" : "s",
                pixels / s.seconds / 1e6, static_cast<double>(s.iterations) / s.seconds / 1e6,
                static_cast<unsigned long long>(s.nan_pixels), s.nan_pixels == 1 ? "" : "s",
                static_cast<unsigned long long>(s.infinite_pixels));
  return line;
}

} // namespace orbitshade
