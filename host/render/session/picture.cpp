// SPDX-License-Identifier: MIT
#include "session/picture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include <unistd.h>

#include "description/parameters.h"
#include "orbitshade/plugin_abi.h"
#include "engine/map_dispatch.h"
#include "engine/sample_grid.h"
#include "render_error.h"
#include "session/estimate.h"
#include "session/inside_probe.h"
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

// A job as the options run it: how urgent, and whose.
RenderJob JobOf(RenderJob job, const RenderOptions &options) {
  job.priority = options.priority;
  job.client = options.client;
  job.order = options.order;
  return job;
}

// A pass whose counts are all that is wanted.
class DiscardSink final : public RowSink {
public:
  void WriteRow(int, const std::uint8_t *) override {}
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

PreviewPass PreviewOf(const Scene &scene) {
  const Scene preview = PreviewScene(scene);
  return {preview, {0, 0, preview.view.pixels_wide, preview.view.pixels_high}};
}

std::string SceneKey(const std::filesystem::path &plugin, const Scene &scene) {
  RenderParameters p;
  p.scene = scene;
  return plugin.string() + "\n" + ParametersText(p, TextFor::kJob);
}

std::string SamplesKey(const std::filesystem::path &plugin, const Scene &scene, const PixelRect &rect) {
  Scene samples = scene;
  samples.colour = {};
  samples.depth = 8;
  return SceneKey(plugin, samples) + "rect=" + std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
         std::to_string(rect.width) + "," + std::to_string(rect.height) + "\n";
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

Scene WithLimit(Scene scene, int maxiter) {
  scene.maxiter = maxiter;
  scene.maxiter_auto = false;
  return scene;
}

void Add(JobStats &to, const JobStats &ran) {
  to.samples += ran.samples;
  to.iterations += ran.iterations;
  to.limited += ran.limited;
}

// What a pass's samples are kept under. Their bits depend on the loop and
// the reference orbit they ran with: those of the pass's own orbit (or of
// none, on the plain loop), which the explorer's tiles and previews look up,
// under the bare key; those of another (a picture's preview runs with the
// picture's orbit) under one that names it. The orbits handed in are at the
// pass's centre and limit, so their precision tells them apart.
std::string PassKey(const std::filesystem::path &plugin, const Scene &scene, const PixelRect &rect,
                    const ReferenceOrbit *reference) {
  std::string key = SamplesKey(plugin, scene, rect);
  if (reference == nullptr) // the job takes the pass's own, if any
    return key;
  if (ChooseOrbitPath(scene).path == OrbitPath::kPerturbed && reference->precision_bits == ReferencePrecision(scene))
    return key;
  return key + "reference-bits=" + std::to_string(reference->precision_bits) + "\n";
}

// The outputs of `rect` of `scene`, one sample a pixel, with the reference
// orbit given, or those the caches kept.
RenderCaches::Samples RunPass(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                              const PixelRect &rect, const ReferenceOrbit *reference, const RenderOptions &options,
                              JobStats &stats) {
  const auto run = [&] {
    OutputsSink sink(rect.width, rect.height);
    Add(stats, pool.Run(JobOf({plugin, &scene, rect, PixelFormat::kOutputs, nullptr, reference}, options), sink,
                        options.stop, options.progress, Phase::kPreview));
    return std::make_shared<const std::vector<OrbitOutputs>>(sink.values());
  };
  return options.caches != nullptr ? options.caches->KeptSamples(PassKey(plugin, scene, rect, reference), rect, run)
                                   : run();
}

// The most {maxiter} auto may choose.
int AutoCap(const RenderOptions &options) { return std::clamp(options.auto_maxiter_cap, 1, kMaxIterations); }

// {maxiter} auto reads its limit from a coarser copy of the preview: the
// pass at a quarter of its resolution each way, over the same part of the
// plane.
PreviewPass ProbeOf(const PreviewPass &pass) {
  constexpr int kStep = 4;
  PreviewPass probe = pass;
  View &v = probe.scene.view;
  v.pixels_wide = std::max(1, pass.scene.view.pixels_wide / kStep);
  v.pixels_high = std::max(1, pass.scene.view.pixels_high / kStep);
  const PixelRect &r = pass.rect;
  const int x = std::min(r.x / kStep, v.pixels_wide - 1), y = std::min(r.y / kStep, v.pixels_high - 1);
  probe.rect = {x, y, std::clamp((r.x + r.width + kStep - 1) / kStep, x + 1, v.pixels_wide) - x,
                std::clamp((r.y + r.height + kStep - 1) / kStep, y + 1, v.pixels_high) - y};
  return probe;
}

// A limit is enough once few orbits reach it at all (at most this share of
// them), or once doubling it lets few more of the probe's orbits escape (at
// most this share of those escaped by then): those are the boundary orbits
// it cuts off, and about as many again beyond.
constexpr double kFewReaching = 0.002;
constexpr double kFewMoreEscaped = 0.01;
// Orbits inside the set gain nothing from a higher limit, yet the render
// runs each of them all the way to it. Once those the probe recognises
// would take more than this many iterations a sample at the next limit, the
// limit stays: the boundary orbits that would escape beyond it are cut off,
// so that a view mostly inside the set renders in seconds. Where none is
// recognised this never applies.
constexpr double kInsideIterationsPerSample = 4096;

// The fewest iterations after which the orbit of a corner or of the centre
// of the probe escapes, up to `limit`: the map's alone, without the plug-in,
// in the arithmetic the probe runs (doubles, or the reference orbit's
// precision).
int FirstEscape(const PreviewPass &probe, const PathChoice &path, int limit, const std::stop_token &stop) {
  const Scene &scene = probe.scene;
  const SampleGrid grid(scene.view);
  const PixelRect &r = probe.rect;
  const int xs[] = {r.x, r.x + r.width - 1, r.x, r.x + r.width - 1, r.x + r.width / 2};
  const int ys[] = {r.y, r.y, r.y + r.height - 1, r.y + r.height - 1, r.y + r.height / 2};
  int first = limit;
  for (int k = 0; k < 5 && first > 0; ++k) {
    if (path.path == OrbitPath::kPerturbed) {
      // The offsets as the wide loop has them: as doubles they would vanish
      // below the doubles' range, every probe at the centre.
      const std::int64_t e = grid.wide_scale.exponent();
      first = EscapeIteration(scene, WideDouble::Scaled(grid.WideRe(xs[k], 0), e),
                              WideDouble::Scaled(grid.WideIm(ys[k], 0), e), first, stop);
      continue;
    }
    first = WithMap(scene.map, [&](auto map) {
      using Map = decltype(map);
      const maps::OrbitStart s = maps::StartAt(grid.Re(xs[k], 0), grid.Im(ys[k], 0), scene.map.julia,
                                               scene.map.julia_c.re, scene.map.julia_c.im);
      double zx = s.zx, zy = s.zy;
      const double bailout_squared = scene.bailout * scene.bailout;
      for (int i = 0; i < first; ++i) {
        Map::Iterate(zx, zy, s.cx, s.cy);
        if (maps::Escaped(zx, zy, bailout_squared))
          return i + 1;
      }
      return first;
    });
  }
  return first;
}

// What {maxiter} auto chooses for the view that `pass` previews: limits
// doubling from kAutoIterationsFirst, each probed, until one is enough or
// the cap is reached. While no probed orbit has escaped, the view is either
// inside the set, where any limit paints it alike, or deeper than the limit
// reaches: the orbits of its corners and centre, up to the cap, tell which,
// and how far the limit must go. Counts alone decide, so the choice is the
// same for any number of workers and lanes.
AutoProbes ChooseIterations(EnginePool &pool, const std::filesystem::path &plugin, const PreviewPass &pass,
                            const RenderOptions &options, JobStats &stats) {
  const PreviewPass probe = ProbeOf(pass);
  const int cap = AutoCap(options);
  AutoProbes found;
  const auto chosen = [&found](int limit) {
    found.limit = limit;
    return found;
  };
  int limit = std::min(kAutoIterationsFirst, cap);
  // The limit probed before, and how many of the probe's orbits reached it.
  int before = 0;
  double reached_before = 0;
  const auto next = [cap](int from, int at_least) {
    while (from < at_least && from < cap)
      from = from > cap / 2 ? cap : 2 * from;
    return from;
  };
  InsideProbe inside(probe.scene, probe.rect, PathOf(probe.scene));
  for (;;) {
    const Scene at = WithLimit(probe.scene, limit);
    const PathChoice path = PathOf(at);
    const auto reference = ReferenceFor(at, path, options);
    DiscardSink sink;
    const JobStats ran =
        pool.Run(JobOf({plugin, &at, probe.rect, PixelFormat::kOutputs, nullptr, reference.get()}, options), sink,
                 options.stop, options.progress, Phase::kPreview);
    Add(stats, ran);
    const double samples = static_cast<double>(ran.samples), reached = static_cast<double>(ran.limited);
    const double escaped = samples - reached;
    if (samples > 0)
      found.probed.push_back({limit, static_cast<double>(ran.iterations) / samples, reached / samples});
    if (limit >= cap || reached <= kFewReaching * samples)
      return chosen(limit);
    if (before > 0 && escaped > 0 && reached_before - reached <= kFewMoreEscaped * escaped)
      return chosen(before);
    // Orbits inside the set reach every limit alike: the share at the limit
    // is also taken without them. Only here, so that a view without them
    // keeps its number, and one with them gets at most the number it had.
    const double in = std::min(static_cast<double>(inside.Inside(limit, reference.get(), options.stop)), reached);
    if (reached - in <= kFewReaching * (samples - in))
      return chosen(limit);
    if (in * 2.0 * limit > kInsideIterationsPerSample * samples)
      return chosen(limit);
    reached_before = reached;
    before = limit;
    if (escaped > 0) {
      limit = next(limit, limit + 1);
      continue;
    }
    // Inside the set, as far as the probe tells, when none of them escapes
    // before the cap, or they escape where the probe's orbits did not.
    const int first = FirstEscape(probe, path, cap, options.stop);
    if (first >= cap || first <= limit)
      return chosen(limit);
    limit = next(limit, first);
  }
}

// The most iterations a sample the probe's orbits can take at `limit`, by
// what they took at the limits probed: a higher limit never costs less, and
// above a probed limit only the orbits that reached it run on, one
// iteration each per step up.
double PredictedIterations(const AutoProbes &probes, int limit) {
  double most = limit;
  for (const ProbedLimit &p : probes.probed)
    most = std::min(most, p.limit >= limit ? p.iterations : p.iterations + p.limited * (limit - p.limit));
  return most;
}

// The highest of auto's limits, up to the cap, that the bound on the
// iterations a sample allows, and never one below the first at which some
// of the probe's orbits escape: below it the screen is one colour, so the
// bound gives way there whatever that costs.
int BoundedLimit(const AutoProbes &probes, int cap, double iterations_per_sample) {
  int within = std::min(kAutoIterationsFirst, cap);
  for (const ProbedLimit &p : probes.probed)
    if (p.limited < 1) {
      within = p.limit;
      break;
    }
  for (int limit = within; limit < cap;) {
    limit = limit > cap / 2 ? cap : 2 * limit;
    if (PredictedIterations(probes, limit) > iterations_per_sample)
      break;
    within = limit;
  }
  return within;
}

// The colours of `scene`, its limit chosen: its fixed range, or the
// percentiles of its preview `pass` run with the reference orbit given.
std::shared_ptr<const ColourPlan> PreviewPlan(EnginePool &pool, const std::filesystem::path &plugin,
                                              const Scene &scene, const PreviewPass &pass,
                                              const ReferenceOrbit *reference, const RenderOptions &options,
                                              JobStats &stats) {
  if (scene.colour.range)
    return std::make_shared<const ColourPlan>(scene, FixedScales(scene, *scene.colour.range));
  const RenderCaches::Samples samples = RunPass(pool, plugin, pass.scene, pass.rect, reference, options, stats);
  timeline::Mark("plan-begin");
  auto plan = std::make_shared<const ColourPlan>(scene, ScalesFromSamples(scene, *samples));
  timeline::Mark("plan-end");
  return plan;
}

// Auto's limit for the view that `pass` previews, when `scene` asks for it:
// chosen by the probes, or the one the caches kept for that pass; the
// scene's own otherwise.
void ChooseLimit(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene, const PreviewPass &pass,
                 const RenderOptions &options, ViewPlan &plan) {
  plan.maxiter = scene.maxiter;
  if (!scene.maxiter_auto)
    return;
  const auto choose = [&] { return ChooseIterations(pool, plugin, pass, options, plan.preview); };
  const AutoProbes probes = options.caches == nullptr
                                ? choose()
                                : options.caches->KeptLimit(SamplesKey(plugin, pass.scene, pass.rect) + "cap=" +
                                                                std::to_string(AutoCap(options)) + "\n",
                                                            choose);
  plan.maxiter = probes.limit;
  plan.maxiter_auto = true;
  plan.maxiter_cap = AutoCap(options);
  if (options.auto_iterations_per_sample > 0) {
    plan.maxiter_bound = BoundedLimit(probes, plan.maxiter_cap, options.auto_iterations_per_sample);
    if (plan.maxiter_bound < probes.limit) {
      plan.maxiter_unbounded = probes.limit;
      plan.maxiter = plan.maxiter_bound;
    }
  }
}

// The reference orbit the colour pass of a plan runs with, for the scene and
// the pass at the limit chosen.
using PassReference =
    std::function<std::shared_ptr<const ReferenceOrbit>(const Scene &resolved, const Scene &pass)>;

// The plan of `scene` from its preview `pass`: auto's limit, then the
// colours of the pass at that limit, run with the reference orbit
// `reference` gives and with `colour_options`.
ViewPlan PlanFrom(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene, PreviewPass pass,
                  const RenderOptions &options, const RenderOptions &colour_options, const PassReference &reference) {
  ViewPlan plan;
  ChooseLimit(pool, plugin, scene, pass, options, plan);
  const Scene resolved = WithLimit(scene, plan.maxiter);
  pass.scene = WithLimit(pass.scene, plan.maxiter);
  const auto orbit = reference(resolved, pass.scene);
  plan.colours = PreviewPlan(pool, plugin, resolved, pass, orbit.get(), colour_options, plan.preview);
  return plan;
}

} // namespace

RenderError OutOfMemory() {
  return RenderError(ErrorKind::kTooLarge, "out of memory: the picture is too large for this machine");
}

ViewPlan PlanView(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                  const RenderOptions &options, const PreviewPass *pass) {
  // The pass's own reference orbit: its sample spacing sets the precision.
  return PlanFrom(pool, plugin, scene, pass != nullptr ? *pass : PreviewOf(scene), options, options,
                  [&](const Scene &resolved, const Scene &preview) {
                    return resolved.colour.range ? nullptr : ReferenceFor(preview, PathOf(preview), options);
                  });
}

std::shared_ptr<const ColourPlan> PlanColours(EnginePool &pool, const std::filesystem::path &plugin,
                                              const Scene &scene, const RenderOptions &options) {
  return PlanView(pool, plugin, scene, options).colours;
}

Scene ResolveIterations(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                        const RenderOptions &options) {
  ViewPlan plan;
  ChooseLimit(pool, plugin, scene, PreviewOf(scene), options, plan);
  return WithLimit(scene, plan.maxiter);
}

PreparedRender PrepareRender(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                             const RenderOptions &options, const Scene *colour_scene) {
  const auto start = Clock::now();
  PreparedRender prepared{plugin, scene, PathOf(scene), nullptr, nullptr, {}};
  try {
    std::shared_ptr<const ViewPlan> plan;
    if (colour_scene == nullptr) {
      // The preview shares the picture's own reference orbit, and its pace
      // (the pass at the limit chosen, not the probes) estimates the picture's.
      const PreviewPass pass = PreviewOf(scene);
      PreviewClock clock(options.progress, pass.rect.width);
      RenderOptions timed = options;
      if (options.progress != nullptr)
        timed.progress = &clock;
      plan = std::make_shared<const ViewPlan>(
          PlanFrom(pool, plugin, scene, pass, options, timed, [&](const Scene &resolved, const Scene &) {
            prepared.reference = ReferenceFor(resolved, prepared.path, options);
            return prepared.reference;
          }));
      prepared.preview = plan->preview;
      prepared.seconds_per_orbit = clock.SecondsPerOrbit();
    } else {
      auto make = [&] { return std::make_shared<const ViewPlan>(PlanView(pool, plugin, *colour_scene, options)); };
      plan = options.caches != nullptr ? options.caches->Plan(SceneKey(plugin, *colour_scene), make) : make();
    }
    prepared.plan = plan->colours;
    if (scene.maxiter_auto) {
      prepared.scene = WithLimit(scene, plan->maxiter);
      prepared.maxiter_auto = true;
      prepared.maxiter_cap = plan->maxiter_cap;
    }
    if (colour_scene != nullptr)
      prepared.reference = ReferenceFor(prepared.scene, prepared.path, options);
  } catch (const std::bad_alloc &) {
    throw OutOfMemory();
  }
  prepared.seconds = Since(start);
  return prepared;
}

namespace {

// The rows of a part of a rectangle as the rectangle's rows.
class ShiftedSink final : public RowSink {
public:
  ShiftedSink(RowSink &next, int by) : next_(next), by_(by) {}
  void WriteRow(int y, const std::uint8_t *pixels) override { next_.WriteRow(y + by_, pixels); }

private:
  RowSink &next_;
  int by_;
};

// The rows of a part as a count of the whole rectangle's, after `before`.
class PartProgress final : public ProgressObserver {
public:
  PartProgress(ProgressObserver *next, int before, int total) : next_(next), before_(before), total_(total) {}
  void OnProgress(Phase phase, std::int64_t rows_done, std::int64_t) override {
    next_->OnProgress(phase, before_ + rows_done, total_);
  }
  void OnEstimate(const RenderEstimate &estimate) override { next_->OnEstimate(estimate); }

private:
  ProgressObserver *next_;
  std::int64_t before_, total_;
};

// A prepared picture's rectangle in `format`: RGB rows or its samples' outputs.
RenderSummary RunPrepared(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                          PixelFormat format, RowSink &sink, const RenderOptions &options) {
  const auto start = Clock::now();
  const Scene &scene = prepared.scene;
  if (scene.maxiter_auto)
    throw RenderError(ErrorKind::kInternal, "a render whose {maxiter} auto was not chosen");
  RenderSummary summary;
  summary.width = rect.width;
  summary.height = rect.height;
  summary.threads = pool.workers();
  summary.path = prepared.path.path;
  summary.imprecise = prepared.path.imprecise;
  summary.ranges = prepared.plan->ranges();
  summary.maxiter = scene.maxiter;
  summary.maxiter_auto = prepared.maxiter_auto;
  summary.maxiter_cap = prepared.maxiter_cap;
  if (prepared.reference) {
    summary.reference_seconds = prepared.reference->seconds;
    summary.reference_bits = prepared.reference->precision_bits;
  }
  try {
    if (options.progress != nullptr)
      options.progress->OnEstimate(EstimateRender(scene, rect, prepared.seconds_per_orbit));
    // The rows the sink takes first, then the others: two jobs, one count.
    const int early = rect.height > 1 ? std::clamp(sink.EarlyRows(), 0, rect.height - 1) : 0;
    const int head = rect.height - early;
    JobStats stats;
    const auto run = [&](const PixelRect &part, RowSink &to, int before) {
      PartProgress counted(options.progress, before, rect.height);
      const JobStats ran = pool.Run(
          JobOf({prepared.plugin, &scene, part, format, prepared.plan.get(), prepared.reference.get()}, options),
          to, options.stop, options.progress != nullptr && early > 0 ? &counted : options.progress,
          Phase::kRender);
      Add(stats, ran);
      stats.nan_pixels += ran.nan_pixels;
      stats.infinite_pixels += ran.infinite_pixels;
    };
    if (early > 0) {
      ShiftedSink tail(sink, head);
      run({rect.x, rect.y + head, rect.width, early}, tail, 0);
    }
    run({rect.x, rect.y, rect.width, head}, sink, early);
    summary.samples = prepared.preview.samples + stats.samples;
    summary.iterations = prepared.preview.iterations + stats.iterations;
    summary.picture_samples = stats.samples;
    summary.limited = stats.limited;
    summary.nan_pixels = stats.nan_pixels;
    summary.infinite_pixels = stats.infinite_pixels;
  } catch (const std::bad_alloc &) {
    throw OutOfMemory();
  }
  summary.seconds = prepared.seconds + Since(start);
  return summary;
}

} // namespace

RenderSummary RenderPrepared(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                             RowSink &sink, const RenderOptions &options) {
  return RunPrepared(pool, prepared, rect, RgbFormat(prepared.scene.depth), sink, options);
}

RenderSummary RenderPreparedOutputs(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                                    RowSink &sink, const RenderOptions &options) {
  return RunPrepared(pool, prepared, rect, PixelFormat::kOutputs, sink, options);
}

std::vector<OrbitOutputs> RenderSamples(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                                        const RenderOptions &options, JobStats *stats) {
  const Scene &scene = prepared.scene;
  if (scene.maxiter_auto)
    throw RenderError(ErrorKind::kInternal, "a render whose {maxiter} auto was not chosen");
  const int per_pixel = scene.view.supersample * scene.view.supersample;
  try {
    OutputsSink sink(rect.width * per_pixel, rect.height);
    const JobStats ran =
        pool.Run(JobOf({prepared.plugin, &scene, rect, PixelFormat::kOutputs, nullptr, prepared.reference.get()},
                       options),
                 sink, options.stop, options.progress, Phase::kRender);
    if (stats != nullptr)
      *stats = ran;
    return sink.values();
  } catch (const std::bad_alloc &) {
    throw OutOfMemory();
  }
}

JobStats RenderSubset(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                      const SampleSubset &subset, const PixelRect &into_rect, std::vector<OrbitOutputs> &into,
                      const RenderOptions &options) {
  const Scene &scene = prepared.scene;
  if (scene.maxiter_auto)
    throw RenderError(ErrorKind::kInternal, "a render whose {maxiter} auto was not chosen");
  const int s = scene.view.supersample, per_pixel = s * s;
  if (rect.x < into_rect.x || rect.y < into_rect.y || rect.x + rect.width > into_rect.x + into_rect.width ||
      rect.y + rect.height > into_rect.y + into_rect.height ||
      into.size() != static_cast<std::size_t>(into_rect.width) * static_cast<std::size_t>(into_rect.height) *
                         static_cast<std::size_t>(per_pixel))
    throw RenderError(ErrorKind::kInternal, "samples into another rectangle");
  // Each row's samples of the part straight into their places.
  class Into final : public RowSink {
  public:
    Into(const PixelRect &rect, const SampleSubset &subset, const PixelRect &to, std::vector<OrbitOutputs> &into,
         int s)
        : rect_(rect), subset_(subset), to_(to), into_(into), s_(s) {}
    void WriteRow(int y, const std::uint8_t *pixels) override {
      const int py = rect_.y + y, per_pixel = s_ * s_;
      for (int x = 0; x < rect_.width; ++x) {
        const int px = rect_.x + x;
        if (!subset_.HoldsPixel(px, py))
          continue;
        const std::size_t at = (static_cast<std::size_t>(py - to_.y) * static_cast<std::size_t>(to_.width) +
                                static_cast<std::size_t>(px - to_.x)) *
                               static_cast<std::size_t>(per_pixel);
        for (int k = 0; k < per_pixel; ++k)
          if (subset_.HoldsSample(k, s_))
            std::memcpy(&into_[at + static_cast<std::size_t>(k)],
                        pixels + (static_cast<std::size_t>(x) * static_cast<std::size_t>(per_pixel) +
                                  static_cast<std::size_t>(k)) *
                                     sizeof(OrbitOutputs),
                        sizeof(OrbitOutputs));
      }
    }

  private:
    const PixelRect &rect_;
    const SampleSubset &subset_;
    const PixelRect &to_;
    std::vector<OrbitOutputs> &into_;
    int s_;
  } sink(rect, subset, into_rect, into, s);
  RenderJob job = JobOf({prepared.plugin, &scene, rect, PixelFormat::kOutputs, nullptr, prepared.reference.get()},
                        options);
  job.subset = subset;
  try {
    return pool.Run(job, sink, options.stop, options.progress, Phase::kRender);
  } catch (const std::bad_alloc &) {
    throw RenderError(ErrorKind::kTooLarge, "out of memory: the picture is too large for this machine");
  }
}

void ColourSamples(const Scene &scene, const ColourPlan &plan, int width, int height,
                   const std::vector<OrbitOutputs> &samples, RowSink &sink) {
  const int per_pixel = scene.view.supersample * scene.view.supersample;
  const std::size_t row_samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(per_pixel);
  if (samples.size() != row_samples * static_cast<std::size_t>(height))
    throw RenderError(ErrorKind::kInternal, "samples of another rectangle");
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * BytesPerPixel(RgbFormat(scene.depth)));
  PixelFaults faults;
  for (int y = 0; y < height; ++y) {
    ColourPixels(plan, scene.depth, per_pixel, samples.data() + static_cast<std::size_t>(y) * row_samples, width,
                 row.data(), faults);
    sink.WriteRow(y, row.data());
  }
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

Scene PointScene(const Scene &view, const PlanePoint &point) {
  Scene s = view;
  s.view.center = point;
  s.view.width = SampleSpacing(view.view);
  s.view.pixels_wide = s.view.pixels_high = s.view.supersample = 1;
  return s;
}

OrbitTrace TracePoint(EnginePool &pool, const std::filesystem::path &plugin, const Scene &point_scene,
                      const RenderOptions &options) {
  if (point_scene.maxiter_auto)
    throw RenderError(ErrorKind::kInternal, "an orbit whose {maxiter} auto was not chosen");
  const PathChoice path = PathOf(point_scene);
  const auto reference = ReferenceFor(point_scene, path, options);
  return pool.Trace(JobOf({plugin, &point_scene, {0, 0, 1, 1}, PixelFormat::kOutputs, nullptr, reference.get()},
                          options),
                    options.stop);
}

double MemoryNeeded(const Scene &scene, int workers, int lanes, const RenderHolds &holds) {
  const View &v = scene.view;
  const int ring_rows = std::min(v.pixels_high, std::max(16, 4 * workers));
  // Auto may choose up to its cap.
  const Scene bound = scene.maxiter_auto ? WithLimit(scene, kAutoIterationsCap) : scene;
  const double per_worker = 4.0 * (bound.maxiter + 1.0) * sizeof(double) + sizeof(OrbitState);
  const double samples_per_pixel = static_cast<double>(v.supersample) * v.supersample;
  const double row_bytes = holds.outputs ? v.pixels_wide * samples_per_pixel * sizeof(OrbitOutputs)
                                         : 3.0 * v.pixels_wide * (scene.depth / 8);
  const double preview =
      static_cast<double>(scene.colour.preview) * scene.colour.preview * sizeof(OrbitOutputs) * 2;
  const double reference =
      ChooseOrbitPath(scene).path == OrbitPath::kPerturbed ? ReferenceOrbitBytes(bound) : 0.0;
  return workers * lanes * per_worker + ring_rows * row_bytes + preview + reference + holds.sink_bytes;
}

void CheckMemory(const Scene &scene, int workers, int lanes, const RenderHolds &holds) {
  const double needed = MemoryNeeded(scene, workers, lanes, holds);
  const std::uint64_t available = PhysicalMemory();
  if (available != 0 && needed > 0.75 * static_cast<double>(available))
    throw RenderError(ErrorKind::kTooLarge,
                      "the render needs about " + std::to_string(static_cast<long long>(needed / 1e6)) +
                          " MB, more than this machine's memory allows (lower {maxiter}, "
                          "{threads} or {width})");
}

} // namespace orbitshade
