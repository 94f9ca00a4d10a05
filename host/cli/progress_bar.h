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
  explicit ProgressBar(bool enabled);
  ~ProgressBar() override;

  void OnProgress(Phase phase, std::int64_t done, std::int64_t total) override;
  // Draws `label` at `fraction` of the way through a job of several parts.
  void Draw(const std::string &label, double fraction);
  void Clear();

private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  Phase phase_ = Phase::kRender;
  Clock::time_point phase_start_;
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

// Whether a bar belongs on standard error for the --progress choice.
bool ProgressWanted(ProgressMode mode, bool quiet);

} // namespace orbitshade
