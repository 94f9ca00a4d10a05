// SPDX-License-Identifier: MIT
// What the subcommands that write pictures share: one picture into its PNG
// file, with a progress bar, stopped cleanly by SIGINT or SIGTERM, and the
// summary line.
#pragma once

#include <string>

#include "output/pieces.h"
#include "session/render_context.h"
#include "session/session.h"
#include "stop_signals.h"

namespace orbitshade {

// Saves the session's picture (or `piece` of it) into its run.output in
// `context`. Progress goes to `progress`, or to a bar of its own as the
// session's run settings ask. Throws RenderError.
RenderSummary SavePicture(RenderContext &context, const Session &session, const PieceIndex *piece,
                          ProgressObserver *progress = nullptr);

// The one-line summary for standard error.
std::string SummaryLine(const RenderSummary &summary);

// Runs `work` with a stop token that SIGINT and SIGTERM request; a job they
// stop fails with a message that names the signal and says what is left.
template <typename Work> auto StoppableBySignals(Work work, const char *left = "no picture written") {
  std::stop_source source;
  const StopOnSignals signals(source);
  try {
    return work(source.get_token());
  } catch (const RenderError &e) {
    if (e.kind() == ErrorKind::kCancelled && StopSignal() != 0)
      throw RenderError(e.kind(), std::string("interrupted by ") + StopSignalName() + "; " + left);
    throw;
  }
}

} // namespace orbitshade
