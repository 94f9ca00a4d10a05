// SPDX-License-Identifier: MIT
// Every call into a plug-in goes through Call(), which leaves what is being
// called where the crash handlers and the watchdog can read it: a crash or
// a call that does not return within the time limit ends the checker with
// a failed result naming the routine, the orbit and the iteration, instead
// of a dead process with nothing to say.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "orbitshade/plugin_abi.h"

namespace orbitshade::check {

enum class Routine : int { kNone, kBind, kBegin, kStep, kFinish };

const char *RoutineName(Routine routine);

// What the checker is doing right now. Written by the checking thread only.
struct CallContext {
  int method = -1;
  Routine routine = Routine::kNone;
  int32_t iteration = 0;
  char orbit[120] = {}; // the orbit being run, for the reports
};

extern CallContext g_context;
extern std::atomic<uint32_t> g_calls;  // bumped at every call
extern std::atomic<bool> g_in_call;    // a plug-in routine is running
extern std::atomic<bool> g_tracing;    // calls are traced for allocation, files, threads
extern std::atomic<bool> g_slowed;     // stepped one instruction at a time: no time limit
// True on the thread that calls the plug-in: only its calls are traced.
bool IsCheckingThread();

// One line of the protocol the orbitshade command reads, whole and flushed.
void Say(const std::string &line);
void SayResult(int method, const char *result, const std::string &detail);

// Installs the crash handlers and starts the watchdog; `limit` is the time
// one routine call may take.
void StartWatch(double limit_seconds);

void SetOrbit(const std::string &description);
void SetMethod(int method);

inline void Call(OrbitRoutine routine, OrbitState *state, Routine which, int32_t iteration) {
  g_context.routine = which;
  g_context.iteration = iteration;
  g_calls.store(g_calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  g_in_call.store(true, std::memory_order_release);
  routine(state);
  g_in_call.store(false, std::memory_order_release);
  g_context.routine = Routine::kNone;
}

} // namespace orbitshade::check
