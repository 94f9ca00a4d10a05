// SPDX-License-Identifier: MIT
#include "picture_file.h"

#include <chrono>
#include <cstdio>

#include "output/png_sink.h"
#include "progress_bar.h"
#include "stop_signals.h"

namespace orbitshade {

PngWriter::Text PictureText(const RenderParameters &p, const std::string &title) {
  return {{kParamsKeyword, ParametersText(p, true)},
          {"Software", "orbitshade " ORBITSHADE_VERSION},
          {"Title", title}};
}

RenderSummary RenderPictureFile(EnginePool &pool, const RenderParameters &p,
                                const std::string &title, const PieceIndex *piece,
                                ProgressObserver *observer) {
  CancelToken cancel;
  const StopOnSignals signals(cancel);
  const View &view = p.scene.view;
  const PixelRect rect =
      piece ? PieceRect(view, *piece) : PixelRect{0, 0, view.pixels_wide, view.pixels_high};
  const PngWriter::Text text = PictureText(p, title);
  PngFileSink sink(p.run.output, rect.width, rect.height, p.scene.depth,
                   piece ? PieceText(text, view, *piece) : text);
  ProgressBar progress(observer == nullptr && ProgressWanted(p.run.progress, p.run.quiet),
                       observer == nullptr && !p.run.quiet);
  try {
    RenderSummary summary = RenderPicture(pool, p.plugin, p.scene, rect, sink, &cancel,
                                          observer ? observer : &progress);
    progress.Clear();
    // The picture's time ends with its file: the last band's deflate is part of it.
    const auto commit = std::chrono::steady_clock::now();
    sink.Commit();
    summary.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - commit).count();
    return summary;
  } catch (const RenderError &e) {
    if (e.kind() == ErrorKind::kCancelled && StopSignal() != 0)
      throw RenderError(e.kind(), std::string("interrupted by ") + StopSignalName() +
                                      "; no picture written");
    throw;
  }
}

std::string RenderPicturePng(EnginePool &pool, const RenderParameters &p, const std::string &title,
                             const CancelToken *cancel) {
  const View &view = p.scene.view;
  PngBufferSink sink(view.pixels_wide, view.pixels_high, p.scene.depth, PictureText(p, title));
  RenderPicture(pool, p.plugin, p.scene, sink, cancel);
  return sink.Finish();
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
