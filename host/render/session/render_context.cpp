// SPDX-License-Identifier: MIT
#include "session/render_context.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "engine/sample_grid.h"
#include "output/colour_plan.h"
#include "output/png_sink.h"
#include "output/savers.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Carries a session's scene through one shared engine pool to a picture file, a caller's sink, a
// PNG in memory, a grid of sample outputs, a plan or a traced orbit. The usual path is PoolFor,
// which makes the pool if there is none and checks the memory, then PrepareRender, then a render
// call that pushes rows into a RowSink. Small sinks adapt those rows: one colours them while
// passing on the outputs, one lays samples out as the grid, one collects them in a vector. The
// pool is what the renders share, and a mutex guards its making.
PixelRect Whole(const View &view) { return {0, 0, view.pixels_wide, view.pixels_high}; }

// Work that may run out of memory, reported as too large.
template <typename Work> auto WithinMemory(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    // Only a failed allocation is translated; a RenderError thrown by the work passes through
    // unchanged.
    throw OutOfMemory();
  }
}

// The samples of a row of `width` pixels.
std::size_t RowSamples(int width, int supersample) {
  // Each factor is widened before multiplying, so the product is formed in size_t, not int: a
  // width of 1000 at supersample 3 gives 1000 * 3 * 3 = 9000 samples.
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(supersample) *
         static_cast<std::size_t>(supersample);
}

// Outputs rows into a saver that keeps them, each followed by its colours.
class ColouringSink final : public RowSink {
public:
  // The buffers are sized once and reused for each row. At supersample 1 the grid stays empty, as
  // the outputs already lie in grid order. The plan and the saver are held by reference, so both
  // must outlive the sink.
  ColouringSink(const ColourPlan &plan, int depth, int width, int supersample, PictureSaver &saver)
      : plan_(plan), depth_(depth), width_(width), supersample_(supersample), saver_(saver),
        row_(static_cast<std::size_t>(width) * BytesPerPixel(RgbFormat(depth))),
        grid_(supersample == 1 ? 0 : RowSamples(width, supersample)) {}

  void WriteRow(int y, const std::uint8_t *pixels) override {
    const auto *outputs = reinterpret_cast<const OrbitOutputs *>(pixels);
    if (supersample_ == 1) {
      saver_.WriteOutputs(y, outputs);
    } else {
      SampleGridRows(outputs, width_, supersample_, grid_.data());
      saver_.WriteOutputs(y, grid_.data());
    }
    // Colours come from the outputs as they were handed over, not from the grid, with supersample
    // squared samples a pixel (9 at supersample 3). Render reads the faults once the rows are
    // done.
    ColourPixels(plan_, depth_, supersample_ * supersample_, outputs, width_, row_.data(), faults_);
    saver_.WriteRow(y, row_.data());
  }
  const PixelFaults &faults() const { return faults_; }

  // What it holds beside the saver.
  static double Bytes(int width, int depth, int supersample) {
    // Must stay in step with the constructor's two buffers. It allocates nothing, so Render can
    // count them in the memory check before the sink exists.
    return static_cast<double>(width) * BytesPerPixel(RgbFormat(depth)) +
           (supersample == 1 ? 0.0 : static_cast<double>(RowSamples(width, supersample)) * sizeof(OrbitOutputs));
  }

private:
  const ColourPlan &plan_;
  int depth_, width_, supersample_;
  PictureSaver &saver_;
  std::vector<std::uint8_t> row_;
  std::vector<OrbitOutputs> grid_;
  PixelFaults faults_;
};

// The sample grid's rows of each row of pixels, in place.
class SampleGridSink final : public RowSink {
public:
  // The grid is allocated at construction, so RenderOutputs counts one extra row of samples for it
  // before making this sink.
  SampleGridSink(int width, int supersample, RowSink &next)
      : width_(width), supersample_(supersample), next_(next), grid_(RowSamples(width, supersample)) {}
  void WriteRow(int y, const std::uint8_t *pixels) override {
    SampleGridRows(reinterpret_cast<const OrbitOutputs *>(pixels), width_, supersample_, grid_.data());
    // The next row overwrites this buffer, so the next sink must copy whatever it keeps before it
    // returns.
    next_.WriteRow(y, reinterpret_cast<const std::uint8_t *>(grid_.data()));
  }

private:
  int width_, supersample_;
  RowSink &next_;
  std::vector<OrbitOutputs> grid_;
};

// Keeps every sample's outputs, row after row. It takes its memory with
// the first row, once the memory check has passed it.
class OutputsVectorSink final : public RowSink {
public:
  explicit OutputsVectorSink(std::size_t row_samples, std::size_t rows) : row_samples_(row_samples), rows_(rows) {}
  void WriteRow(int y, const std::uint8_t *pixels) override {
    if (values_.empty())
      values_.resize(row_samples_ * rows_);
    // A row goes to the place its number gives, not to the end: 2 pixels at supersample 2 make 8
    // samples a row, so row 3 starts at index 24.
    std::memcpy(&values_[static_cast<std::size_t>(y) * row_samples_], pixels, row_samples_ * sizeof(OrbitOutputs));
  }
  std::vector<OrbitOutputs> &values() { return values_; }

private:
  std::size_t row_samples_, rows_;
  std::vector<OrbitOutputs> values_;
};

} // namespace

ContextSettings ContextSettingsOf(const RunSettings &run) { return {run.threads, run.lanes}; }

RenderContext::RenderContext(ContextSettings settings) : settings_(settings) {}

RenderContext::~RenderContext() = default;

// The first call fixes the number of workers for the context's life. If WorkersFor gives 16 and
// that call has 4 rows, the pool gets 4 workers, and a later call with 1000 rows gets the same
// pool. Zero or negative rows still give one worker.
EnginePool &RenderContext::Pool(int rows) {
  // Threads that render through the context at once may each be the first:
  // a pool made twice would be freed under the other's jobs.
  std::lock_guard lock(pool_mutex_);
  // A worker beyond the rows would have nothing to do.
  if (!pool_)
    pool_ = std::make_unique<EnginePool>(std::min(EnginePool::WorkersFor(settings_.threads), std::max(rows, 1)),
                                         settings_.lanes);
  // The reference stays good after the lock is released, because a pool once made is not replaced
  // while the context lives.
  return *pool_;
}

// The largest int never wins the minimum against the worker count, so the settings alone size a
// pool made here.
EnginePool &RenderContext::Pool() { return Pool(std::numeric_limits<int>::max()); }

EnginePool &RenderContext::PoolFor(const Scene &scene, int rows, const RenderHolds &holds) {
  // The pool comes before the check because its real worker and lane counts go into it. With 8
  // workers and 3 rows, the memory is checked for 3 workers.
  EnginePool &pool = Pool(rows);
  // Workers start their instances only when they take a row, so a pool
  // made for more rows runs at most `rows` workers here.
  CheckMemory(scene, std::min(pool.workers(), rows), pool.lanes(), holds);
  return pool;
}

RenderSummary RenderContext::Render(const Session &session, const std::filesystem::path &output,
                                    const PieceIndex *piece, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  const View &view = scene.view;
  // The name and the piece are checked before PoolFor, so a bad request fails without starting a
  // pool.
  const Saver *saver = SaverFor(output);
  if (saver == nullptr)
    throw RenderError(ErrorKind::kUsage, "output",
                      output.string() + ": give a picture name ending in " + SaverSuffixes());
  if (piece != nullptr && saver->suffix != ".png")
    throw RenderError(ErrorKind::kUsage, "output",
                      output.string() + ": pieces are PNG files; give a name ending in .png");
  const PixelRect rect = piece ? PieceRect(view, *piece) : Whole(view);
  PictureFileSetup setup{output, rect.width, rect.height, scene.depth, view.supersample, {}};
  // A saver without a held_bytes function counts as holding nothing. The setup's text is still
  // empty here; open() fills it in later.
  RenderHolds holds{saver->outputs, saver->held_bytes != nullptr ? saver->held_bytes(setup) : 0.0};
  if (saver->outputs)
    holds.sink_bytes += ColouringSink::Bytes(rect.width, scene.depth, view.supersample);
  EnginePool &pool = PoolFor(scene, rect.height, holds);
  std::unique_ptr<PictureSaver> file;
  auto open = [&](const Session &recorded) {
    const PngWriter::Text text = PictureText(recorded);
    setup.text = piece ? PieceText(text, view, *piece) : text;
    file = saver->open(setup);
  };
  // A file that cannot be written fails before any work, unless its text
  // waits for the limit auto chooses.
  if (!scene.maxiter_auto)
    open(session);
  // A piece plans for the whole picture, as every other piece does.
  const PreparedRender prepared = PrepareRender(pool, session.plugin.entry.path, scene, options);
  // The file is still unopened only when the limit was auto. The prepared scene now has the chosen
  // limit, so that is what the file's text records.
  if (!file)
    open(Resolved(session, prepared));
  RenderSummary summary;
  if (saver->outputs) {
    ColouringSink sink(*prepared.plan, scene.depth, rect.width, view.supersample, *file);
    summary = RenderPreparedOutputs(pool, prepared, rect, sink, options);
    // The engine's rows were uncoloured on this path, so the counts come from the sink that
    // coloured them.
    summary.nan_pixels = sink.faults().nan;
    summary.infinite_pixels = sink.faults().infinite;
  } else {
    summary = RenderPrepared(pool, prepared, rect, *file, options);
  }
  const auto commit = std::chrono::steady_clock::now();
  // An exception from any step above skips this call, so a failed render is never committed. The
  // time it takes is added to the summary, which was filled before it.
  file->Commit();
  summary.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - commit).count();
  return summary;
}

RenderSummary RenderContext::Render(const Session &session, RowSink &sink, const RenderOptions &options,
                                    double held_bytes) {
  const Scene &scene = session.parameters.scene;
  // The sink gets RGB rows, hence false for outputs; held_bytes is taken on the caller's word.
  EnginePool &pool = PoolFor(scene, scene.view.pixels_high, {false, held_bytes});
  return RenderPicture(pool, session.plugin.entry.path, scene, sink, options);
}

RenderSummary RenderContext::RenderOutputs(const Session &session, RowSink &sink, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  const View &view = scene.view;
  // Counted in double so that multiplying by the height cannot wrap. For 4000 x 3000 at
  // supersample 2, a row is 16,000 samples and the picture 48,000,000, plus 16,000 for the grid's
  // row.
  const double row = static_cast<double>(RowSamples(view.pixels_wide, view.supersample));
  // The caller keeps the result, counted as every sample's outputs; the
  // grid's rows are laid out in a row of their own.
  const RenderHolds holds{true, (row * view.pixels_high + (view.supersample == 1 ? 0.0 : row)) * sizeof(OrbitOutputs)};
  EnginePool &pool = PoolFor(scene, view.pixels_high, holds);
  const PreparedRender prepared = PrepareRender(pool, session.plugin.entry.path, scene, options);
  if (view.supersample == 1)
    return RenderPreparedOutputs(pool, prepared, Whole(view), sink, options);
  SampleGridSink grid(view.pixels_wide, view.supersample, sink);
  return RenderPreparedOutputs(pool, prepared, Whole(view), grid, options);
}

std::vector<OrbitOutputs> RenderContext::RenderOutputs(const Session &session, const RenderOptions &options) {
  const View &view = session.parameters.scene.view;
  OutputsVectorSink sink(RowSamples(view.pixels_wide, view.supersample), static_cast<std::size_t>(view.pixels_high));
  RenderOutputs(session, sink, options);
  // values() returns a reference to a member, so without the move the whole grid would be copied.
  return std::move(sink.values());
}

std::string RenderContext::RenderPng(const Session &session, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  EnginePool &pool = PoolFor(scene, scene.view.pixels_high);
  const PreparedRender prepared = PrepareRender(pool, session.plugin.entry.path, scene, options);
  // Made only after preparing, since the PNG's text records the limit that preparing settled.
  PngBufferSink sink(scene.view.pixels_wide, scene.view.pixels_high, scene.depth,
                     PictureText(Resolved(session, prepared)));
  RenderPrepared(pool, prepared, Whole(scene.view), sink, options);
  return WithinMemory([&] { return sink.Finish(); });
}

ViewPlan RenderContext::Plan(const Session &session, const RenderOptions &options, const PreviewPass *pass) {
  const Scene &scene = session.parameters.scene;
  // The same pass sizes the pool and goes to PlanView, whether it was given or made here, so
  // PlanView gets a non-null pointer.
  const PreviewPass own = pass != nullptr ? *pass : PreviewOf(scene);
  // A fixed range and limit run no pass: nothing to fit.
  EnginePool &pool =
      scene.colour.range && !scene.maxiter_auto ? Pool(own.rect.height) : PoolFor(own.scene, own.rect.height);
  return WithinMemory([&] { return PlanView(pool, session.plugin.entry.path, scene, options, &own); });
}

PreparedRender RenderContext::PrepareTiles(const Session &session, int rows, const RenderOptions &options,
                                           const Scene *colour_scene) {
  const Scene &scene = session.parameters.scene;
  EnginePool &pool = PoolFor(scene, rows);
  return WithinMemory([&] { return PrepareRender(pool, session.plugin.entry.path, scene, options, colour_scene); });
}

JobStats RenderContext::RenderSubset(const PreparedRender &prepared, const PixelRect &rect, const SampleSubset &subset,
                                     const PixelRect &into_rect, std::vector<OrbitOutputs> &into,
                                     const RenderOptions &options) {
  // Checked again on each call, since this rectangle may have other rows than the view was
  // prepared for.
  EnginePool &pool = PoolFor(prepared.scene, rect.height);
  // The qualified name is needed: inside this member, a plain RenderSubset would find the member
  // and hide the free function.
  return WithinMemory(
      [&] { return orbitshade::RenderSubset(pool, prepared, rect, subset, into_rect, into, options); });
}

TracedPoint RenderContext::Trace(const Session &session, const PlanePoint &point, const RenderOptions &options) {
  const std::filesystem::path &plugin = session.plugin.entry.path;
  Scene view = session.parameters.scene;
  // An auto limit is settled from the whole view's preview before the scene shrinks to one point,
  // so the orbit runs to the view's limit and not to one chosen for a single pixel.
  if (view.maxiter_auto) {
    const Scene preview = PreviewScene(view);
    view = WithinMemory([&] {
      return ResolveIterations(PoolFor(preview, preview.view.pixels_high), plugin, view, options);
    });
  }
  TracedPoint traced{PointScene(view, point), {}};
  EnginePool &pool = PoolFor(traced.scene, 1);
  traced.orbit = WithinMemory([&] { return TracePoint(pool, plugin, traced.scene, options); });
  return traced;
}

} // namespace orbitshade
