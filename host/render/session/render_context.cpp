// SPDX-License-Identifier: MIT
#include "session/render_context.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "output/colour_plan.h"
#include "output/savers.h"
#include "render_error.h"

namespace orbitshade {

namespace {

PixelRect Whole(const View &view) { return {0, 0, view.pixels_wide, view.pixels_high}; }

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

ViewPlan RenderContext::Plan(const Session &session, const RenderOptions &options) {
  const Scene &scene = session.parameters.scene;
  const Scene preview = PreviewScene(scene);
  EnginePool &pool = PoolFor(preview, preview.view.pixels_high);
  return PlanView(pool, session.plugin.entry.path, scene, options);
}

} // namespace orbitshade
