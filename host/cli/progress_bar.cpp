// SPDX-License-Identifier: MIT
#include "progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include "session/estimate.h"

namespace orbitshade {

namespace {

// Keeps one status line on standard error, overwriting it in place. OnProgress turns counts of
// work done into a labelled fraction, restarts the clock when a phase begins and limits how often
// the line changes. Draw works out the time left and notes that a line is on screen, which Clear
// erases, also on destruction. OnEstimate stores the preview's figure, which Draw falls back on
// while the rows are too few to show their own pace.
std::string Duration(double seconds) {
  char text[48];
  const long s = std::lround(seconds);
  // Up to 99 seconds stay as they are: 95 gives "95 s", 100 gives "1 min 40 s" and 3700 gives "1 h
  // 1 min".
  if (s < 100)
    std::snprintf(text, sizeof text, "%ld s", s);
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld h %ld min", s / 3600, s / 60 % 60);
  return text;
}

} // namespace

bool ProgressWanted(ProgressMode mode, bool quiet) {
  if (quiet || mode == ProgressMode::kNever)
    return false;
  return mode == ProgressMode::kAlways || isatty(STDERR_FILENO);
}

ProgressBar::ProgressBar(bool enabled, bool announce)
    : enabled_(enabled), announce_(announce), phase_start_(Clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::OnProgress(Phase phase, std::int64_t done, std::int64_t total) {
  if (!enabled_ || total <= 0)
    return;
  // A count of 0 or 1 restarts the clock even within one phase, so a second job on the same bar is
  // timed from its own start.
  if (phase != phase_ || done <= 1) {
    phase_ = phase;
    phase_start_ = Clock::now();
  }
  // The final report skips the limit, so the full bar is shown.
  if (drawn_ && done < total && Clock::now() - last_draw_ < std::chrono::milliseconds(100))
    return;
  Draw(phase == Phase::kReference ? "reference"
       : phase == Phase::kPreview ? "preview  "
                                  : "rendering",
       static_cast<double>(done) / static_cast<double>(total));
}

void ProgressBar::OnEstimate(const RenderEstimate &estimate) {
  estimate_seconds_ = estimate.seconds;
  if (!announce_ || estimate.pixels <= kAnnouncedPixels)
    return;
  Clear();
  const std::string time = estimate.seconds > 0
                               ? "about " + Duration(estimate.seconds) + " by its preview pass"
                               : "no estimate, since a fixed colour range runs no preview pass";
  std::fprintf(stderr, "orbitshade: %.0f Mpixel (%d x %d, %.0f M samples): %s\n",
               static_cast<double>(estimate.pixels) / 1e6, estimate.width, estimate.height,
               static_cast<double>(estimate.samples) / 1e6, time.c_str());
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
  // The rows' own pace once it tells, and the preview's estimate until then.
  double left = -1;
  // A quarter done after 10 s gives 10 / 0.25 * 0.75 = 30 s left. If neither case applies, left
  // stays negative and no time is printed.
  if (fraction > 0.02 && fraction < 1.0)
    left = seconds / fraction * (1.0 - fraction);
  else if (phase_ == Phase::kRender && estimate_seconds_ > 0 && fraction < 1.0)
    left = std::max(0.0, estimate_seconds_ - seconds);
  char eta[48] = "";
  if (left >= 0)
    std::snprintf(eta, sizeof eta, ", about %s left", Duration(left).c_str());
  // The closing escape erases what a longer earlier line left behind.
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
