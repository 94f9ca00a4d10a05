// SPDX-License-Identifier: MIT
#include "session/estimate.h"

namespace orbitshade {

// Times the preview's rows to get the seconds one orbit takes, which EstimateRender multiplies by
// a scene's sample count. Reports of every phase still go on to `next_`, if there is one.
void PreviewClock::OnProgress(Phase phase, std::int64_t done, std::int64_t total) {
  if (phase == Phase::kPreview) {
    const Clock::time_point now = Clock::now();
    // Zero means not started: the clock starts at the first report with rows done, leaving out the
    // time before it.
    if (first_row_ == 0) {
      first_row_ = done;
      first_ = now;
    }
    last_row_ = done;
    last_ = now;
  }
  if (next_ != nullptr)
    next_->OnProgress(phase, done, total);
}

double PreviewClock::SecondsPerOrbit() const {
  // Without rows between two reports there is no rate. Rows 1 to 11 in 2 s at 100 orbits a row
  // give 0.002 s.
  if (last_row_ <= first_row_)
    return 0;
  return std::chrono::duration<double>(last_ - first_).count() /
         (static_cast<double>(last_row_ - first_row_) * orbits_per_row_);
}

RenderEstimate EstimateRender(const Scene &scene, const PixelRect &rect, double seconds_per_orbit) {
  RenderEstimate estimate;
  estimate.width = rect.width;
  estimate.height = rect.height;
  // Widened before multiplying, so a large picture cannot overflow int.
  estimate.pixels = static_cast<std::uint64_t>(rect.width) * static_cast<std::uint64_t>(rect.height);
  // Supersampling counts along both axes: 2 makes four samples a pixel.
  estimate.samples = estimate.pixels * static_cast<std::uint64_t>(scene.view.supersample) *
                     static_cast<std::uint64_t>(scene.view.supersample);
  estimate.seconds = seconds_per_orbit * static_cast<double>(estimate.samples);
  return estimate;
}

} // namespace orbitshade
