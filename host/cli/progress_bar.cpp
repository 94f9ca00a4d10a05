// SPDX-License-Identifier: MIT
#include "progress_bar.h"

#include <cstdio>

#include <unistd.h>

namespace orbitshade {

bool ProgressWanted(ProgressMode mode, bool quiet) {
  if (quiet || mode == ProgressMode::kNever)
    return false;
  return mode == ProgressMode::kAlways || isatty(STDERR_FILENO);
}

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled), phase_start_(Clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::OnProgress(Phase phase, std::int64_t done, std::int64_t total) {
  if (!enabled_ || total <= 0)
    return;
  if (phase != phase_ || done <= 1) {
    phase_ = phase;
    phase_start_ = Clock::now();
  }
  if (drawn_ && done < total && Clock::now() - last_draw_ < std::chrono::milliseconds(100))
    return;
  Draw(phase == Phase::kReference ? "reference"
       : phase == Phase::kPreview ? "preview  "
                                  : "rendering",
       static_cast<double>(done) / static_cast<double>(total));
}

void ProgressBar::Draw(const std::string &label, double fraction) {
  if (!enabled_)
    return;
  const auto now = Clock::now();
  last_draw_ = now;
  constexpr int kBarWidth = 30;
  const int filled = static_cast<int>(fraction * kBarWidth);
  const double seconds = std::chrono::duration<double>(now - phase_start_).count();
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  char eta[48] = "";
  if (fraction > 0.02 && fraction < 1.0)
    std::snprintf(eta, sizeof eta, ", about %.0f s left", seconds / fraction * (1.0 - fraction));
  std::fprintf(stderr, "\r%s [%s] %3d%%  %.1f s%s\033[K", label.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), seconds, eta);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Clear() {
  if (enabled_ && drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  drawn_ = false;
}

} // namespace orbitshade
