// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM as a cancel token: while a StopOnSignals lives, the
// first of them cancels its token, so the job stops cleanly and removes its
// temporary file; a second one ends the process at once.
#pragma once

#include "job_control.h"

namespace orbitshade {

class StopOnSignals {
public:
  explicit StopOnSignals(CancelToken &token);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals &) = delete;
  StopOnSignals &operator=(const StopOnSignals &) = delete;
};

// The signal that cancelled a job of this process, or 0.
int StopSignal();

// "SIGINT" or "SIGTERM".
const char *StopSignalName();

} // namespace orbitshade
