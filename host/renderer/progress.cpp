// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cstdio>

#include <unistd.h>

namespace orbitshade {

// Decides whether a progress bar is wanted and draws it on one line of standard error, each redraw
// returning to the line's start. Quiet wins over every choice, and "auto" asks for a terminal.
bool ProgressWanted(const std::string &choice, bool quiet) {
  if (quiet || choice == "never")
    return false;
  return choice == "always" || isatty(STDERR_FILENO);
}

ProgressBar::ProgressBar(bool enabled, std::string label)
    : enabled_(enabled), label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Clear(); }

void ProgressBar::Update(long done, long total) {
  if (!enabled_ || total <= 0)
    return;
  const auto now = std::chrono::steady_clock::now();
  // The first and the final update skip the 100 ms limit, so a short job still shows a bar and a
  // finished one reaches 100%.
  if (drawn_ && done < total && now - last_draw_ < std::chrono::milliseconds(100))
    return;
  last_draw_ = now;
  constexpr int kBarWidth = 30;
  const double fraction = static_cast<double>(done) / static_cast<double>(total);
  const int filled = static_cast<int>(fraction * kBarWidth);
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%  %.1f s", label_.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), seconds);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Clear() {
  // Erases the line only if something was drawn, so repeated calls, including the destructor's,
  // print nothing more.
  if (enabled_ && drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  drawn_ = false;
}

} // namespace orbitshade
