// SPDX-License-Identifier: MIT
// A picture on the engine pool: prepared once (the loop its view needs, the
// reference orbit of a deep view, the colour plan from a fixed range or a
// preview pass), then any rectangle of it rendered into a sink. A caller
// that keeps reference orbits and colour plans between renders (the
// explorer) hands its caches in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "deep/reference_orbit.h"
#include "description/scene.h"
#include "engine/engine_pool.h"
#include "engine/orbit_trace.h"
#include "job_control.h"
#include "output/colour_plan.h"
#include "render_error.h"

namespace orbitshade {

struct RenderSummary {
  int width = 0;
  int height = 0;
  int threads = 0;
  std::uint64_t samples = 0; // the preview's included
  std::uint64_t iterations = 0;
  std::uint64_t nan_pixels = 0;
  std::uint64_t infinite_pixels = 0;
  double seconds = 0;
  std::vector<ValueRange> ranges; // per colour channel
  OrbitPath path = OrbitPath::kPlain;
  bool imprecise = false; // plain doubles past their reach, as allowed
  double reference_seconds = 0;
  int reference_bits = 0;
  int maxiter = 0;            // the limit the picture ran with
  bool maxiter_auto = false;  // chosen by {maxiter} auto
  int maxiter_cap = 0;        // the most auto could have chosen
  // Of the picture's own samples (the preview's not counted), those whose
  // orbits ran all maxiter iterations.
  std::uint64_t picture_samples = 0;
  std::uint64_t limited = 0;
  // What {maxiter} auto would choose for the view, when a front end asked
  // (to advise on a given limit that most samples reach); 0: not asked.
  int auto_maxiter = 0;
};

// What the preview decides for a picture: its colour plan and its iteration
// limit, the scene's own or what {maxiter} auto chose.
struct ViewPlan {
  int maxiter = 0;
  bool maxiter_auto = false;
  int maxiter_cap = 0; // auto's, when it chose
  // With a bound on the cost (RenderOptions::auto_iterations_per_sample):
  // the highest of auto's limits within it, and auto's own limit when the
  // bound lowered it (else 0).
  int maxiter_bound = 0;
  int maxiter_unbounded = 0;
  std::shared_ptr<const ColourPlan> colours;
  JobStats preview; // of the passes run for it
};

// What {maxiter} auto's probes found for a view: the limit its rules chose,
// and what the probe's orbits cost at each limit probed, by rising limit.
struct ProbedLimit {
  int limit = 0;
  double iterations = 0; // a sample, on average
  double limited = 0;    // the share of samples that ran all `limit`
};
struct AutoProbes {
  int limit = 0;
  std::vector<ProbedLimit> probed;
};

// What renders may share between them, when their caller keeps it.
class RenderCaches {
public:
  virtual ~RenderCaches() = default;
  // The reference orbit of `scene`, kept or computed. Throws RenderError.
  virtual std::shared_ptr<const ReferenceOrbit> Reference(const Scene &scene, std::stop_token stop) = 0;
  // The plan kept under `key`, or the one `make` computes, then kept.
  virtual std::shared_ptr<const ViewPlan>
  Plan(const std::string &key, const std::function<std::shared_ptr<const ViewPlan>()> &make) = 0;
  // The same for what colours do not change: a pass's samples, and the
  // limit {maxiter} auto chose, under keys without the colour settings.
  using Samples = std::shared_ptr<const std::vector<OrbitOutputs>>;
  virtual Samples KeptSamples(const std::string &, const PixelRect &, const std::function<Samples()> &make) {
    return make();
  }
  virtual AutoProbes KeptLimit(const std::string &, const std::function<AutoProbes()> &make) { return make(); }
};

struct RenderOptions {
  std::stop_token stop;
  ProgressObserver *progress = nullptr;
  Priority priority = Priority::kBatch;
  std::uint64_t client = 0; // RenderJob's: whose, and how soon among that one's
  double order = 0;
  RenderCaches *caches = nullptr; // none: everything computed here
  // The most {maxiter} auto may choose: a server holds it to its limit.
  int auto_maxiter_cap = kAutoIterationsCap;
  // A bound on the cost of the picture auto chooses for: its limit is the
  // highest whose iterations a sample, as the probe predicts them, stay
  // within this, but never below the first at which some probed orbit
  // escapes; 0: no bound.
  double auto_iterations_per_sample = 0;
};

// What every rectangle of one picture shares.
struct PreparedRender {
  std::filesystem::path plugin;
  Scene scene; // with the limit {maxiter} auto chose, if it did
  PathChoice path;
  std::shared_ptr<const ReferenceOrbit> reference; // of a perturbed view
  std::shared_ptr<const ColourPlan> plan;
  JobStats preview;   // of the preview passes, when they ran for this render
  double seconds_per_orbit = 0; // the preview's pace, when it ran here and was timed
  double seconds = 0; // spent preparing
  bool maxiter_auto = false;
  int maxiter_cap = 0;
};

// The preview pass's description: the same view on a grid whose longer side
// is the preview size (or the picture itself when that is smaller), one
// sample a pixel.
Scene PreviewScene(const Scene &scene);

// Where a preview's samples come from: a rectangle of a picture of the
// view, one sample a pixel. A view's own is the whole of PreviewScene; the
// explorer's is the part of a level that the screen shows.
struct PreviewPass {
  Scene scene;
  PixelRect rect;
};
PreviewPass PreviewOf(const Scene &scene);

// What tells pictures apart for a cache: the plug-in's path and every
// setting that shapes the pixels.
std::string SceneKey(const std::filesystem::path &plugin, const Scene &scene);

// What tells the samples of a rectangle apart, run with the scene's own
// reference orbit or none: SceneKey without the settings that only colour
// them (channel, palette, scale, cycles, range and the rest of the colour
// settings, and the depth).
std::string SamplesKey(const std::filesystem::path &plugin, const Scene &scene, const PixelRect &rect);

// The plan of `scene` from its preview (`pass`, or PreviewOf(scene)), whose
// reference orbit is the pass's own: the colours of its fixed range or of
// the preview's percentiles, and for {maxiter} auto the limit, chosen
// within options.auto_maxiter_cap. The choice is the same for any number
// of workers and lanes. Throws RenderError.
ViewPlan PlanView(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                  const RenderOptions &options = {}, const PreviewPass *pass = nullptr);

// Its colour plan alone.
std::shared_ptr<const ColourPlan> PlanColours(EnginePool &pool, const std::filesystem::path &plugin,
                                              const Scene &scene, const RenderOptions &options = {});

// `scene` with the limit {maxiter} auto chooses for it, if it asks for one.
// Throws RenderError.
Scene ResolveIterations(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                        const RenderOptions &options = {});

// Prepares a render of `scene`. Its colours and its {maxiter} auto are
// planned for `colour_scene` when given (the explorer's tiles share their
// view's), else for the scene itself with the scene's reference orbit, so
// that a picture whose limit auto chose is the picture of that number.
// Throws RenderError.
PreparedRender PrepareRender(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                             const RenderOptions &options = {}, const Scene *colour_scene = nullptr);

// One rectangle of a prepared picture into `sink`, rows in the scene's RGB
// format: the pixels a whole render gives it. Throws RenderError.
RenderSummary RenderPrepared(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                             RowSink &sink, const RenderOptions &options = {});

// The same with rows of its samples' outputs (PixelFormat::kOutputs) in
// place of colours; the summary counts no NaN or infinite pixels, which
// only colouring finds.
RenderSummary RenderPreparedOutputs(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                                    RowSink &sink, const RenderOptions &options = {});

// The outputs of every sample of `rect` of a prepared picture, its
// pixels' samples in the order their colours are summed: what a render
// colours, kept so that the picture can be coloured again without an
// orbit. Throws RenderError.
std::vector<OrbitOutputs> RenderSamples(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                                        const RenderOptions &options = {}, JobStats *stats = nullptr);

// The samples of `subset` of `rect` of a prepared picture into `into`, the
// samples of `into_rect` (a rectangle holding `rect`) laid out as
// RenderSamples lays them out; the others in `into` stay as they were.
// Throws RenderError.
JobStats RenderSubset(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                      const SampleSubset &subset, const PixelRect &into_rect, std::vector<OrbitOutputs> &into,
                      const RenderOptions &options = {});

// The rows of a `width` x `height` rectangle of `scene` from its samples
// (RenderSamples of a picture with the same view, point map, inputs and
// limit) in the colours of `plan`: the bytes RenderPrepared gives.
void ColourSamples(const Scene &scene, const ColourPlan &plan, int width, int height,
                   const std::vector<OrbitOutputs> &samples, RowSink &sink);

// Both, for the whole picture or a rectangle of it.
RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                            RowSink &sink, const RenderOptions &options = {});
RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                            const PixelRect &rect, RowSink &sink, const RenderOptions &options = {});

// The one-pixel picture of `point` at the sample spacing of `view`: what a
// render of that point alone computes, by the loop the view's spacing takes.
Scene PointScene(const Scene &view, const PlanePoint &point);

// The orbit of a one-pixel picture's sample with its points, on the pool
// as a job of the options' priority, its reference orbit from the caches if
// it needs one. Throws RenderError: the cancelled kind once the options'
// stop is requested.
OrbitTrace TracePoint(EnginePool &pool, const std::filesystem::path &plugin, const Scene &point_scene,
                      const RenderOptions &options = {});

// What a render reports when it runs out of memory: too large for this
// machine (exit 9, HTTP 413), not a crash.
RenderError OutOfMemory();

// What a way of rendering holds beside the engine's histories, the preview
// and the reference orbit: the rows in flight between the workers and the
// sink (the picture's colours, or every sample's outputs), and what the
// sink itself keeps (a file's buffers, a whole result).
struct RenderHolds {
  bool outputs = false; // rows of PixelFormat::kOutputs
  double sink_bytes = 0;
};

// The bytes a render of `scene` needs with `workers` workers of `lanes`
// lanes each, at most: what CheckMemory weighs.
double MemoryNeeded(const Scene &scene, int workers, int lanes = 1, const RenderHolds &holds = {});

// Refuses a render whose MemoryNeeded would not fit this machine's memory.
// Throws RenderError (too large).
void CheckMemory(const Scene &scene, int workers, int lanes = 1, const RenderHolds &holds = {});

} // namespace orbitshade
