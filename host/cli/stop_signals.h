// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM as a stop request. WatchStopSignals(), called first
// thing in main, blocks both in every thread the process starts and waits
// for them on a thread of its own: while a StopOnSignals lives, the first
// of them requests a stop of its source, so the job stops cleanly and
// removes its temporary file; a second one, or one with no job to stop,
// ends the process at once, as it would have without the watch.
#pragma once

#include <stop_token>

namespace orbitshade {

void WatchStopSignals();

class StopOnSignals {
public:
  explicit StopOnSignals(std::stop_source &source);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals &) = delete;
  StopOnSignals &operator=(const StopOnSignals &) = delete;
};

// The signal that stopped a job of this process, or 0.
int StopSignal();

// "SIGINT" or "SIGTERM".
const char *StopSignalName();

} // namespace orbitshade
