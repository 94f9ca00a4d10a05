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
#include "job_control.h"
#include "output/colour_plan.h"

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
};

// What renders may share between them, when their caller keeps it.
class RenderCaches {
public:
  virtual ~RenderCaches() = default;
  // The reference orbit of `scene`, kept or computed. Throws RenderError.
  virtual std::shared_ptr<const ReferenceOrbit> Reference(const Scene &scene, std::stop_token stop) = 0;
  // The colour plan kept under `key`, or the one `make` computes, then kept.
  virtual std::shared_ptr<const ColourPlan>
  Plan(const std::string &key, const std::function<std::shared_ptr<const ColourPlan>()> &make) = 0;
};

struct RenderOptions {
  std::stop_token stop;
  ProgressObserver *progress = nullptr;
  Priority priority = Priority::kBatch;
  RenderCaches *caches = nullptr; // none: everything computed here
};

// What every rectangle of one picture shares.
struct PreparedRender {
  std::filesystem::path plugin;
  Scene scene;
  PathChoice path;
  std::shared_ptr<const ReferenceOrbit> reference; // of a perturbed view
  std::shared_ptr<const ColourPlan> plan;
  JobStats preview;   // of the preview pass, when one ran for this render
  double seconds_per_orbit = 0; // the preview's pace, when it ran here and was timed
  double seconds = 0; // spent preparing
};

// The preview pass's description: the same view on a grid whose longer side
// is the preview size (or the picture itself when that is smaller), one
// sample a pixel.
Scene PreviewScene(const Scene &scene);

// What tells pictures apart for a cache: the plug-in's path and every
// setting that shapes the pixels.
std::string SceneKey(const std::filesystem::path &plugin, const Scene &scene);

// The colour plan of `scene` alone: its fixed range, or the percentiles of a
// preview pass, whose reference orbit is the preview's own. Throws RenderError.
std::shared_ptr<const ColourPlan> PlanColours(EnginePool &pool, const std::filesystem::path &plugin,
                                              const Scene &scene, const RenderOptions &options = {},
                                              JobStats *preview = nullptr);

// Prepares a render of `scene`. Its colours are planned for `colour_scene`
// when given (the explorer's tiles share their view's), else for the scene
// itself with the scene's reference orbit. Throws RenderError.
PreparedRender PrepareRender(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                             const RenderOptions &options = {}, const Scene *colour_scene = nullptr);

// One rectangle of a prepared picture into `sink`, rows in the scene's RGB
// format: the pixels a whole render gives it. Throws RenderError.
RenderSummary RenderPrepared(EnginePool &pool, const PreparedRender &prepared, const PixelRect &rect,
                             RowSink &sink, const RenderOptions &options = {});

// Both, for the whole picture or a rectangle of it.
RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                            RowSink &sink, const RenderOptions &options = {});
RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin, const Scene &scene,
                            const PixelRect &rect, RowSink &sink, const RenderOptions &options = {});

// Refuses a render whose histories, rows and preview would not fit this
// machine's memory with `workers` workers of `lanes` lanes each. Throws
// RenderError (too large).
void CheckMemory(const Scene &scene, int workers, int lanes = 1);

} // namespace orbitshade
