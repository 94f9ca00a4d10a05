// SPDX-License-Identifier: MIT
// Renders one picture: a preview pass of the same view sets the colour
// range, then worker threads, each with a private plug-in instance, render
// rows that stream to the PNG in order. Memory grows with the width, not
// with the area, and the picture is the same for any number of workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "colour_map.h"
#include "render_params.h"

namespace orbitshade {

struct RenderSummary {
  int width = 0;
  int height = 0;
  int threads = 0;
  std::uint64_t samples = 0;
  std::uint64_t iterations = 0;
  std::uint64_t nan_pixels = 0;      // pixels with a NaN sample
  std::uint64_t infinite_pixels = 0; // pixels with an infinite sample
  double seconds = 0;
  std::vector<ValueRange> ranges; // per colour channel
};

// Set by a signal handler to the signal's number; the render stops at the
// next pixel, removes its temporary file and throws CommandError.
extern std::atomic<int> g_stop_signal;

// The number of workers a --threads value stands for.
int WorkerCount(int requested);

// Renders `params` into params.output, carrying `params_text` in the picture.
// Throws CommandError.
RenderSummary RenderPicture(const RenderParams &params, const std::string &params_text,
                            const std::string &title);

// The one-line summary for standard error.
std::string SummaryLine(const RenderSummary &summary);

} // namespace orbitshade
