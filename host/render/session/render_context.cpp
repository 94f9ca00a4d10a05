// SPDX-License-Identifier: MIT
#include "session/render_context.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <optional>

#include "output/colour_plan.h"
#include "output/png_sink.h"
#include "output/savers.h"
#include "render_error.h"

namespace orbitshade {

namespace {

PixelRect Whole(const View &view) { return {0, 0, view.pixels_wide, view.pixels_high}; }

// Work that may run out of memory, reported as too large.
template <typename Work> auto WithinMemory(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    throw OutOfMemory();
  }
}

// Raw outputs are one orbit's a pixel: a supersampled pixel's colour sums
// several, and no one of them is the pixel's.
void RequireOneSample(const Scene &scene, const std::string &context = {}) {
  if (scene.view.supersample != 1)
    throw RenderError(ErrorKind::kUsage, "supersample",
                      "raw outputs are one orbit's a pixel; give {supersample} 1 (it is " +
                          std::to_string(scene.view.supersample) + ")",
                      context);
}

// Outputs rows into a saver that keeps them, each followed by its colours.
class ColouringSink final : public RowSink {
public:
  ColouringSink(const ColourPlan &plan, int depth, int width, PictureSaver &saver)
      : plan_(plan), depth_(depth), width_(width), saver_(saver),
        row_(static_cast<std::size_t>(width) * BytesPerPixel(RgbFormat(depth))) {}

  void WriteRow(int y, const std::uint8_t *pixels) override {
    const auto *outputs = reinterpret_cast<const OrbitOutputs *>(pixels);
    saver_.WriteOutputs(y, outputs);
    ColourPixels(plan_, depth_, 1, outputs, width_, row_.data(), faults_);
    saver_.WriteRow(y, row_.data());
  }
  const PixelFaults &faults() const { return faults_; }

private:
  const ColourPlan &plan_;
  int depth_, width_;
  PictureSaver &saver_;
  std::vector<std::uint8_t> row_;
  PixelFaults faults_;
};

} // namespace

ContextSettings ContextSettingsOf(const RunSettings &run) { return {run.threads, run.lanes}; }

RenderContext::RenderContext(ContextSettings settings) : settings_(settings) {}

RenderContext::~RenderContext() = default;

EnginePool &RenderContext::Pool(int rows) {
  // A worker beyond the rows would have nothing to do.
  if (!pool_)
    pool_ = std::make_unique<EnginePool>(std::min(EnginePool::WorkersFor(settings_.threads), std::max(rows, 1)),
                                         settings_.lanes);
  return *pool_;
}

EnginePool &RenderContext::Pool() { return Pool(std::numeric_limits<int>::max()); }

EnginePool &RenderContext::PoolFor(const Scene &scene, int rows) {
  EnginePool &pool = Pool(rows);
  // Workers start their instances only when they take a row, so a pool
  // made for more rows runs at most `rows` workers here.
  CheckMemory(scene, std::min(pool.workers(), rows), pool.lanes());
  return pool;
}

RenderSummary RenderContext::Render(const Session &session, const std::filesystem::path &output,
                                    const PieceIndex *piece, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  const View &view = scene.view;
  const Saver *saver = SaverFor(output);
  if (saver == nullptr)
    throw RenderError(ErrorKind::kUsage, "output",
                      output.string() + ": give a picture name ending in " + SaverSuffixes());
  if (piece != nullptr && saver->suffix != ".png")
    throw RenderError(ErrorKind::kUsage, "output",
                      output.string() + ": pieces are PNG files; give a name ending in .png");
  if (saver->outputs)
    RequireOneSample(scene, output.string() + ": ");
  const PixelRect rect = piece ? PieceRect(view, *piece) : Whole(view);
  EnginePool &pool = PoolFor(scene, rect.height);
  std::unique_ptr<PictureSaver> file;
  auto open = [&](const Session &recorded) {
    const PngWriter::Text text = PictureText(recorded);
    file = saver->open({output, rect.width, rect.height, scene.depth, piece ? PieceText(text, view, *piece) : text});
  };
  // A file that cannot be written fails before any work, unless its text
  // waits for the limit auto chooses.
  if (!scene.maxiter_auto)
    open(session);
  // A piece plans for the whole picture, as every other piece does.
  const PreparedRender prepared = PrepareRender(pool, session.plugin.entry.path, scene, options);
  if (!file)
    open(Resolved(session, prepared));
  RenderSummary summary;
  if (saver->outputs) {
    ColouringSink sink(*prepared.plan, scene.depth, rect.width, *file);
    summary = RenderPreparedOutputs(pool, prepared, rect, sink, options);
    summary.nan_pixels = sink.faults().nan;
    summary.infinite_pixels = sink.faults().infinite;
  } else {
    summary = RenderPrepared(pool, prepared, rect, *file, options);
  }
  const auto commit = std::chrono::steady_clock::now();
  file->Commit();
  summary.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - commit).count();
  return summary;
}

RenderSummary RenderContext::Render(const Session &session, RowSink &sink, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  EnginePool &pool = PoolFor(scene, scene.view.pixels_high);
  return RenderPicture(pool, session.plugin.entry.path, scene, sink, options);
}

std::vector<OrbitOutputs> RenderContext::RenderOutputs(const Session &session, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  RequireOneSample(scene);
  EnginePool &pool = PoolFor(scene, scene.view.pixels_high);
  const PreparedRender prepared = PrepareRender(pool, session.plugin.entry.path, scene, options);
  return RenderSamples(pool, prepared, Whole(prepared.scene.view), options);
}

std::string RenderContext::RenderPng(const Session &session, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  EnginePool &pool = PoolFor(scene, scene.view.pixels_high);
  const PreparedRender prepared = PrepareRender(pool, session.plugin.entry.path, scene, options);
  PngBufferSink sink(scene.view.pixels_wide, scene.view.pixels_high, scene.depth,
                     PictureText(Resolved(session, prepared)));
  RenderPrepared(pool, prepared, Whole(scene.view), sink, options);
  return WithinMemory([&] { return sink.Finish(); });
}

ViewPlan RenderContext::Plan(const Session &session, const RenderOptions &options, const PreviewPass *pass) {
  const Scene &scene = session.parameters.scene;
  const PreviewPass own = pass != nullptr ? *pass : PreviewOf(scene);
  // A fixed range and limit run no pass: nothing to fit.
  EnginePool &pool =
      scene.colour.range && !scene.maxiter_auto ? Pool(own.rect.height) : PoolFor(own.scene, own.rect.height);
  return WithinMemory([&] { return PlanView(pool, session.plugin.entry.path, scene, options, &own); });
}

TracedPoint RenderContext::Trace(const Session &session, const PlanePoint &point, const RenderOptions &options) {
  const std::filesystem::path &plugin = session.plugin.entry.path;
  Scene view = session.parameters.scene;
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
