// SPDX-License-Identifier: MIT
// What the orbit inspector is held to: the 1x1 picture of a point at the
// sample spacing of a view, rendered by the engine pool as any picture is.
#pragma once

#include <cstdint>
#include <filesystem>

#include "deep/reference_orbit.h"
#include "engine/engine_pool.h"
#include "pixels/row_sink.h"

namespace orbitshade::testing {

struct OnePixel {
  OrbitOutputs outputs;
  std::uint64_t iterations = 0;
};

inline OnePixel RenderOnePixel(EnginePool &pool, const std::filesystem::path &plugin, const Scene &view,
                               const PlanePoint &point) {
  Scene one = view;
  one.view.center = point;
  one.view.width = SampleSpacing(view.view);
  one.view.pixels_wide = one.view.pixels_high = one.view.supersample = 1;
  MemorySink sink(PixelFormat::kOutputs, 1, 1);
  const JobStats stats = pool.Run({plugin, &one, {0, 0, 1, 1}, PixelFormat::kOutputs}, sink);
  return {sink.Outputs(0, 0), stats.iterations};
}

} // namespace orbitshade::testing
