// SPDX-License-Identifier: MIT
#include "session/picture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include <unistd.h>

#include "description/parameters.h"
#include "orbitshade/plugin_abi.h"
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

std::string SceneKey(const std::filesystem::path &plugin, const Scene &scene) {
  RenderParameters p;
  p.scene = scene;
  return plugin.string() + "\n" + ParametersText(p, TextFor::kJob);
}

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The loop `scene` runs, or its refusal thrown.
PathChoice PathOf(const Scene &scene) {
  PathChoice choice = ChooseOrbitPath(scene);
  if (choice.refusal)
    throw choice.refusal->Error();
  return choice;
}

std::shared_ptr<const ReferenceOrbit> ReferenceFor(const Scene &scene, const PathChoice &path,
                                                   const RenderOptions &options) {
  if (path.path != OrbitPath::kPerturbed)
    return nullptr;
  return options.caches != nullptr ? options.caches->Reference(scene, options.stop)
                                   : ComputeReferenceOrbit(scene, options.stop, options.progress);
}

// The preview pass of `scene` with the reference orbit given.
std::shared_ptr<const ColourPlan> PreviewPlan(EnginePool &pool, const std::filesystem::path &plugin,
                                              const Scene &scene, const ReferenceOrbit *reference,
                                              const RenderOptions &options, JobStats *stats) {
  if (scene.colour.range)
    return std::make_shared<const ColourPlan>(scene, FixedScales(scene, *scene.colour.range));
  const Scene preview = PreviewScene(scene);
  const View &v = preview.view;
  OutputsSink sink(v.pixels_wide, v.pixels_high);
  const JobStats ran = pool.Run({plugin, &preview, {0, 0, v.pixels_wide, v.pixels_high}, PixelFormat::kOutputs,
                                 nullptr, reference, options.priority},
                                sink, options.stop, options.progress, Phase::kPreview);
  if (stats != nullptr)
    *stats = ran;
  timeline::Mark("plan-begin");
  auto plan = std::make_shared<const ColourPlan>(scene, ScalesFromSamples(scene, sink.values()));
  timeline::Mark("plan-end");
  return plan;
}

} // namespace

std::shared_ptr<const ColourPlan> PlanColours(EnginePool &pool, const std::filesystem::path &plugin,
                                              const Scene &scene, const RenderOptions &options,
                                              JobStats *preview) {
  if (scene.colour.range)
    return PreviewPlan(pool, plugin, scene, nullptr, options, preview);
  const Scene pass = PreviewScene(scene);
  const auto reference = ReferenceFor(pass, PathOf(pass), options);
  return PreviewPlan(pool, plugin, scene, reference.get(), options, preview);
}

PreparedRender PrepareRender(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                             const RenderOptions &options, const Scene *colour_scene) {
  const auto start = Clock::now();
  PreparedRender prepared{plugin, scene, PathOf(scene), nullptr, nullptr, {}};
  try {
    prepared.reference = ReferenceFor(scene, prepared.path, options);
    if (colour_scene == nullptr) {
      // The preview shares the picture's own reference orbit, and its pace
      // estimates the picture's.
      PreviewClock clock(options.progress, PreviewScene(scene).view.pixels_wide);
      RenderOptions timed = options;
      if (options.progress != nullptr)
        timed.progress = &clock;
      prepared.plan = PreviewPlan(pool, plugin, scene, prepared.reference.get(), timed, &prepared.preview);
      prepared.seconds_per_orbit = clock.SecondsPerOrbit();
    } else {
      auto make = [&] { return PlanColours(pool, plugin, *colour_scene, options); };
      prepared.plan = options.caches != nullptr ? options.caches->Plan(SceneKey(plugin, *colour_scene), make) : make();
    }
  } catch (const std::bad_alloc &) {
    throw RenderError(ErrorKind::kTooLarge, "out of memory: the picture is too large for this machine");
  }
  prepared.seconds = Since(start);
  return prepared;
}

RenderSummary RenderPrepared(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                             RowSink &sink, const RenderOptions &options) {
  const auto start = Clock::now();
  const Scene &scene = prepared.scene;
  RenderSummary summary;
  summary.width = rect.width;
  summary.height = rect.height;
  summary.threads = pool.workers();
  summary.path = prepared.path.path;
  summary.imprecise = prepared.path.imprecise;
  summary.ranges = prepared.plan->ranges();
  if (prepared.reference) {
    summary.reference_seconds = prepared.reference->seconds;
    summary.reference_bits = prepared.reference->precision_bits;
  }
  try {
    if (options.progress != nullptr)
      options.progress->OnEstimate(EstimateRender(scene, rect, prepared.seconds_per_orbit));
    const JobStats stats = pool.Run({prepared.plugin, &scene, rect, RgbFormat(scene.depth), prepared.plan.get(),
                                     prepared.reference.get(), options.priority},
                                    sink, options.stop, options.progress, Phase::kRender);
    summary.samples = prepared.preview.samples + stats.samples;
    summary.iterations = prepared.preview.iterations + stats.iterations;
    summary.nan_pixels = stats.nan_pixels;
    summary.infinite_pixels = stats.infinite_pixels;
  } catch (const std::bad_alloc &) {
    throw RenderError(ErrorKind::kTooLarge, "out of memory: the picture is too large for this machine");
  }
  summary.seconds = prepared.seconds + Since(start);
  return summary;
}

RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                            RowSink &sink, const RenderOptions &options) {
  return RenderPicture(pool, plugin, scene, {0, 0, scene.view.pixels_wide, scene.view.pixels_high}, sink,
                       options);
}

RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                            const PixelRect &rect, RowSink &sink, const RenderOptions &options) {
  return RenderPrepared(pool, PrepareRender(pool, plugin, scene, options), rect, sink, options);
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
    throw RenderError(ErrorKind::kTooLarge,
                      "the render needs about " + std::to_string(static_cast<long long>(needed / 1e6)) +
                          " MB, more than this machine's memory allows (lower {maxiter}, "
                          "{threads} or {width})");
}

} // namespace orbitshade
