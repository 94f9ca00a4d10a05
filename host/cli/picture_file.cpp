// SPDX-License-Identifier: MIT
#include "picture_file.h"

#include <cstdio>

#include "progress_bar.h"

namespace orbitshade {

namespace {

// What share of a picture's samples reaching the limit the summary points out.
constexpr double kLargeLimitedShare = 0.5;

double LimitedShare(const RenderSummary &s) {
  return s.picture_samples > 0 ? static_cast<double>(s.limited) / s.picture_samples : 0.0;
}

} // namespace

RenderSummary SavePicture(RenderContext &context, const Session &session, const PieceIndex *piece,
                          ProgressObserver *observer) {
  const RunSettings &run = session.parameters.run;
  return StoppableBySignals([&](std::stop_token stop) {
    ProgressBar bar(observer == nullptr && ProgressWanted(run.progress, run.quiet), observer == nullptr && !run.quiet);
    RenderOptions options;
    options.stop = stop;
    options.progress = observer != nullptr ? observer : &bar;
    RenderSummary summary = context.Render(session, run.output, piece, options);
    bar.Clear();
    // A given limit that most samples reach: whether auto would choose
    // more, from the view's probe (a small share of the preview's cost),
    // so that the summary's advice holds.
    if (!summary.maxiter_auto && LimitedShare(summary) >= kLargeLimitedShare) {
      Scene probe = session.parameters.scene;
      probe.maxiter_auto = true;
      RenderOptions quiet;
      quiet.stop = stop;
      summary.auto_maxiter =
          ResolveIterations(context.Pool(probe.view.pixels_high), session.plugin.entry.path, probe, quiet).maxiter;
    }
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
  if (s.maxiter_auto)
    text += ", maxiter " + std::to_string(s.maxiter) + " (auto)";
  // Orbits that reach the limit all take one colour: when most do, the
  // picture is flat, and the limit is the likely cause.
  const double share = LimitedShare(s);
  if (share >= kLargeLimitedShare) {
    char limited[96];
    std::snprintf(limited, sizeof limited, "; %.0f%% of samples reached maxiter %d", 100 * share, s.maxiter);
    text += limited;
    if (s.maxiter_auto ? s.maxiter >= s.maxiter_cap : false)
      text += ", the most auto chooses: give a larger --maxiter";
    else if (!s.maxiter_auto && s.auto_maxiter > s.maxiter)
      text += ": give --maxiter auto (it chooses " + std::to_string(s.auto_maxiter) + " here), or a larger --maxiter";
    else if (!s.maxiter_auto && s.auto_maxiter == 0)
      text += ": give --maxiter auto, or a larger --maxiter";
    else if (!s.maxiter_auto)
      text += ": their orbits stay, inside the set (auto chooses " + std::to_string(s.auto_maxiter) + " here" +
              (s.auto_maxiter == s.maxiter ? " too)" : ")");
    // Otherwise auto saw their orbits stay: the view is inside the set.
  }
  return text;
}

} // namespace orbitshade
