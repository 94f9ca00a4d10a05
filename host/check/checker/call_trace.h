// SPDX-License-Identifier: MIT
// Which allocation, file and thread calls a plug-in's routines make. On ELF
// the checker defines those functions itself and forwards them to the C
// library; on Windows it points the plug-in's imports at its own hooks.
// Either way a call counts only while a routine runs on the checking thread
// and tracing is on.
#pragma once

#include "call_watch.h"

namespace orbitshade {
class PluginLibrary;
}

namespace orbitshade::check {

struct TracedCall {
  const char *function;
  Routine routine;
  char argument[72]; // a size or a path, as the call gave it
};

// False where the checker cannot trace (a sanitizer build owns malloc).
bool TraceAvailable();
const char *TraceUnavailableReason();

// Windows: hooks the library's imports. ELF: nothing to do.
void TraceLibrary(const PluginLibrary &library);

void SetTracing(bool on);
int TracedCount();
const TracedCall &TracedAt(int index);
void ClearTrace();

} // namespace orbitshade::check

// Called by the hooks; records nothing unless tracing is on and a routine
// runs on the checking thread.
extern "C" void orbitshade_trace_record(const char *function, const char *text,
                                        unsigned long long number);
extern "C" volatile int orbitshade_trace_on;
