// SPDX-License-Identifier: MIT
// A whole picture on the engine pool: the colour plan (a fixed range, or a
// preview pass of the same view), then every row into a sink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "output/colour_plan.h"
#include "engine/engine_pool.h"
#include "description/scene.h"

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

// The preview pass's description: the same view on a grid whose longer side
// is the preview size (or the picture itself when that is smaller), one
// sample a pixel.
Scene PreviewScene(const Scene &scene);

// The colour plan of `scene`: its fixed range, or the percentiles of a
// preview pass on the pool. Throws RenderError.
ColourPlan PlanColours(EnginePool &pool, const std::filesystem::path &plugin,
                       const Scene &scene, const CancelToken *cancel = nullptr,
                       ProgressObserver *progress = nullptr, JobStats *preview = nullptr,
                       const ReferenceOrbit *reference = nullptr);

// Renders the whole picture into `sink`, rows in the scene's RGB format, by
// the loop ChooseOrbitPath picks; a deep view's reference orbit is computed
// once for the preview and the picture. Throws RenderError.
RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin,
                            const Scene &scene, RowSink &sink,
                            const CancelToken *cancel = nullptr,
                            ProgressObserver *progress = nullptr);

// The same for one rectangle of the picture: its colours are planned for the
// whole picture, so the rectangle has the pixels a whole render gives it.
RenderSummary RenderPicture(EnginePool &pool, const std::filesystem::path &plugin,
                            const Scene &scene, const PixelRect &rect, RowSink &sink,
                            const CancelToken *cancel = nullptr,
                            ProgressObserver *progress = nullptr);

// Refuses a render whose histories, rows and preview would not fit this
// machine's memory with `workers` workers of `lanes` lanes each. Throws
// RenderError (bad size).
void CheckMemory(const Scene &scene, int workers, int lanes = 1);

} // namespace orbitshade
