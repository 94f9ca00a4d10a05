// SPDX-License-Identifier: MIT
// What a render will cost, known before its rows start: its size, and a time
// estimated from the preview pass that planned its colours.
#pragma once

#include <chrono>
#include <cstdint>

#include "description/scene.h"
#include "job_control.h"
#include "pixels/row_sink.h"

namespace orbitshade {

struct RenderEstimate {
  int width = 0; // of the rectangle rendered
  int height = 0;
  std::uint64_t pixels = 0;
  std::uint64_t samples = 0; // pixels times supersample squared
  // The rows' time on the pool that ran the preview; 0 when no preview ran
  // (a fixed colour range), and so nothing to estimate from.
  double seconds = 0;
};

// Times a preview pass from the rows it delivers, and passes them on. The
// preview samples the whole view evenly, one orbit a pixel, on the workers
// that then render the rows, so its time per orbit stands for the picture's.
// It counts from the first row delivered to the last: the time before the
// first holds the pool's start (plug-in instances and the like), which a
// picture pays once, not per orbit.
class PreviewClock final : public ProgressObserver {
public:
  PreviewClock(ProgressObserver *next, int orbits_per_row)
      : next_(next), orbits_per_row_(orbits_per_row) {}
  void OnProgress(Phase phase, std::int64_t done, std::int64_t total) override;
  // 0 when fewer than two rows came.
  double SecondsPerOrbit() const;

private:
  using Clock = std::chrono::steady_clock;
  ProgressObserver *next_;
  int orbits_per_row_;
  std::int64_t first_row_ = 0, last_row_ = 0;
  Clock::time_point first_{}, last_{};
};

// The estimate for rendering `rect` of `scene` at `seconds_per_orbit`. For a
// rectangle of the view the whole view's mean is the estimate, however the
// cost is spread.
RenderEstimate EstimateRender(const Scene &scene, const PixelRect &rect, double seconds_per_orbit);

} // namespace orbitshade
