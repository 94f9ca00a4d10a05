// SPDX-License-Identifier: MIT
#include "session/picture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include <unistd.h>

#include "render_error.h"
#include "session/estimate.h"
#include "timeline.h"

namespace orbitshade {

namespace {

// Collects the preview's outputs.
class OutputsSink final : public RowSink {
public:
  OutputsSink(int width, int height)
      : width_(width), values_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {}
  void WriteRow(int y, const std::uint8_t *pixels) override {
    std::memcpy(&values_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)], pixels,
                static_cast<std::size_t>(width_) * sizeof(OrbitOutputs));
  }
  const std::vector<OrbitOutputs> &values() const { return values_; }

private:
  int width_;
  std::vector<OrbitOutputs> values_;
};

std::uint64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                               : 0;
}

} // namespace

Scene PreviewScene(const Scene &scene) {
  const View &v = scene.view;
  const int preview = scene.colour.preview;
  const double aspect = static_cast<double>(v.pixels_high) / v.pixels_wide;
  int pw = std::min(v.pixels_wide, preview);
  int ph = std::max(1, static_cast<int>(std::lround(pw * aspect)));
  if (ph > preview) {
    ph = std::min(v.pixels_high, preview);
    pw = std::max(1, static_cast<int>(std::lround(ph / aspect)));
  }
  Scene p = scene;
  p.view.pixels_wide = pw;
  p.view.pixels_high = ph;
  p.view.supersample = 1;
  return p;
}

ColourPlan PlanColours(EnginePool &pool, const std::filesystem::path &plugin,
                       const Scene &scene, const CancelToken *cancel,
                       ProgressObserver *progress, JobStats *preview_stats,
                       const ReferenceOrbit *reference) {
  if (scene.colour.range)
    return ColourPlan(scene, FixedScales(scene, *scene.colour.range));
  const Scene preview = PreviewScene(scene);
  const View &v = preview.view;
  OutputsSink sink(v.pixels_wide, v.pixels_high);
  const JobStats stats =
      pool.Run({plugin, &preview, {0, 0, v.pixels_wide, v.pixels_high}, PixelFormat::kOutputs, nullptr,
                reference},
               sink, cancel, progress, Phase::kPreview);
  if (preview_stats != nullptr)
    *preview_stats = stats;
  timeline::Mark("plan-begin");
  ColourPlan plan(scene, ScalesFromSamples(scene, sink.values()));
  timeline::Mark("plan-end");
  return plan;
}

RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin,
                            const Scene &scene, RowSink &sink, const CancelToken *cancel,
                            ProgressObserver *progress) {
  return RenderPicture(pool, plugin, scene, {0, 0, scene.view.pixels_wide, scene.view.pixels_high},
                       sink, cancel, progress);
}

RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin,
                            const Scene &scene, const PixelRect &rect, RowSink &sink,
                            const CancelToken *cancel, ProgressObserver *progress) {
  const auto start = std::chrono::steady_clock::now();
  RenderSummary summary;
  summary.width = rect.width;
  summary.height = rect.height;
  summary.threads = pool.workers();
  const PathChoice choice = ChooseOrbitPath(scene);
  if (choice.refusal)
    throw RenderError(choice.refusal->kind, choice.refusal->message);
  summary.path = choice.path;
  summary.imprecise = choice.imprecise;
  try {
    std::shared_ptr<const ReferenceOrbit> reference;
    if (choice.path == OrbitPath::kPerturbed) {
      reference = ComputeReferenceOrbit(scene, cancel, progress);
      summary.reference_seconds = reference->seconds;
      summary.reference_bits = reference->precision_bits;
    }
    JobStats preview;
    PreviewClock clock(progress, PreviewScene(scene).view.pixels_wide);
    const ColourPlan plan = PlanColours(pool, plugin, scene, cancel, progress ? &clock : nullptr,
                                        &preview, reference.get());
    if (progress != nullptr)
      progress->OnEstimate(EstimateRender(scene, rect, clock.SecondsPerOrbit()));
    summary.ranges = plan.ranges();
    const JobStats stats = pool.Run({plugin, &scene, rect, RgbFormat(scene.depth), &plan, reference.get()},
                                    sink, cancel, progress, Phase::kRender);
    summary.samples = preview.samples + stats.samples;
    summary.iterations = preview.iterations + stats.iterations;
    summary.nan_pixels = stats.nan_pixels;
    summary.infinite_pixels = stats.infinite_pixels;
  } catch (const std::bad_alloc &) {
    throw RenderError(ErrorKind::kBadSize, "out of memory: the picture is too large for this machine");
  }
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

void CheckMemory(const Scene &scene, int workers, int lanes) {
  const View &v = scene.view;
  const int ring_rows = std::min(v.pixels_high, std::max(16, 4 * workers));
  const double per_worker = 4.0 * (scene.maxiter + 1.0) * sizeof(double) + sizeof(OrbitState);
  const double row_bytes = 3.0 * v.pixels_wide * (scene.depth / 8);
  const double preview =
      static_cast<double>(scene.colour.preview) * scene.colour.preview * sizeof(OrbitOutputs) * 2;
  const double reference =
      ChooseOrbitPath(scene).path == OrbitPath::kPerturbed ? ReferenceOrbitBytes(scene) : 0.0;
  const double needed = workers * lanes * per_worker + ring_rows * row_bytes + preview + reference;
  const std::uint64_t available = PhysicalMemory();
  if (available != 0 && needed > 0.75 * static_cast<double>(available))
    throw RenderError(ErrorKind::kBadSize,
                      "the render needs about " + std::to_string(static_cast<long long>(needed / 1e6)) +
                          " MB, more than this machine's memory allows (lower --maxiter, "
                          "--threads or --width)");
}

} // namespace orbitshade
