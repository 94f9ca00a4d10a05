// SPDX-License-Identifier: MIT
#include "picture_file.h"

#include <cstdio>

#include "progress_bar.h"

namespace orbitshade {

RenderSummary RenderPictureFile(EnginePool &pool, const Session &session, const PieceIndex *piece,
                                ProgressObserver *observer) {
  const RunSettings &run = session.parameters.run;
  return StoppableBySignals([&](std::stop_token stop) {
    ProgressBar bar(observer == nullptr && ProgressWanted(run.progress, run.quiet), observer == nullptr && !run.quiet);
    RenderOptions options;
    options.stop = stop;
    options.progress = observer != nullptr ? observer : &bar;
    const RenderSummary summary = RenderPictureFile(pool, session, run.output, piece, options);
    bar.Clear();
    return summary;
  });
}

std::string SummaryLine(const RenderSummary &s) {
  const double pixels = static_cast<double>(s.width) * s.height;
  char line[320];
  std::snprintf(line, sizeof line,
                "%dx%d in %.3f s with %d thread%s: %.2f Mpixel/s, %.1f M iterations/s, "
                "%llu NaN pixel%s, %llu infinite",
                s.width, s.height, s.seconds, s.threads, s.threads == 1 ? "" : "s",
                pixels / s.seconds / 1e6, static_cast<double>(s.iterations) / s.seconds / 1e6,
                static_cast<unsigned long long>(s.nan_pixels), s.nan_pixels == 1 ? "" : "s",
                static_cast<unsigned long long>(s.infinite_pixels));
  std::string text = line;
  if (s.path == OrbitPath::kPerturbed) {
    char reference[128];
    std::snprintf(reference, sizeof reference,
                  ", perturbation (reference orbit at %d bits in %.3f s)", s.reference_bits,
                  s.reference_seconds);
    text += reference;
  } else {
    text += ", plain doubles";
  }
  return text;
}

} // namespace orbitshade
