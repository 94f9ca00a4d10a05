// SPDX-License-Identifier: MIT
// A progress bar on standard error, redrawn at most a few times a second.
#pragma once

#include <chrono>
#include <string>

namespace orbitshade {

class ProgressBar {
public:
  ProgressBar(bool enabled, std::string label);
  ~ProgressBar();
  void Update(long done, long total);
  void Clear();

private:
  bool enabled_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

// Whether a bar belongs on standard error for the --progress choice.
bool ProgressWanted(const std::string &choice, bool quiet);

} // namespace orbitshade
