// SPDX-License-Identifier: MIT
// A job's progress as a bar on standard error, with the time so far and an
// estimate of the time left, redrawn at most a few times a second.
#pragma once

#include <chrono>
#include <string>

#include "job_control.h"
#include "description/parameters.h"

namespace orbitshade {

class ProgressBar final : public ProgressObserver {
public:
  // With `announce`, a render of more than kAnnouncedPixels states its size
  // and the preview's estimate of its time before its rows start, bar or not.
  explicit ProgressBar(bool enabled, bool announce = false);
  ~ProgressBar() override;
  static constexpr std::uint64_t kAnnouncedPixels = 100'000'000;

  void OnProgress(Phase phase, std::int64_t done, std::int64_t total) override;
  void OnEstimate(const RenderEstimate &estimate) override;
  // Draws `label` at `fraction` of the way through a job of several parts.
  void Draw(const std::string &label, double fraction);
  void Clear();

private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool announce_;
  double estimate_seconds_ = 0; // the rows' time left until their own pace tells
  Phase phase_ = Phase::kRender;
  Clock::time_point phase_start_;
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

// Whether a bar belongs on standard error for the --progress choice.
bool ProgressWanted(ProgressMode mode, bool quiet);

} // namespace orbitshade
