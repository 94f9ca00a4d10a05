// SPDX-License-Identifier: MIT
#include "stop_signals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace orbitshade {

namespace {

// A detached thread takes SIGINT and SIGTERM from sigwait and turns the first into a stop request
// on the registered source. Registering, unregistering and acting on a signal share one mutex, so
// a source cannot go away while the thread uses it. The recorded signal is not reset, so a later
// one ends the process even if a new job has begun.
std::mutex g_mutex;
std::stop_source *g_source = nullptr; // the job a signal stops, under g_mutex
std::atomic<int> g_signal{0};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void EndBy(int signal) {
  // With the default action restored and the signal unblocked, raise() ends the process with the
  // signal's own status. Should it return, _Exit gives 130 for SIGINT.
  std::signal(signal, SIG_DFL);
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  std::_Exit(128 + signal);
}

void Watch() {
  const sigset_t set = StopSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0)
      continue;
    std::lock_guard lock(g_mutex);
    if (g_source == nullptr || g_signal.load() != 0)
      EndBy(signal);
    g_signal.store(signal);
    // Runs the source's callbacks here with g_mutex held, so they must not create or destroy a
    // StopOnSignals.
    g_source->request_stop();
  }
}

} // namespace

void WatchStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it waits for as long as the process lives.
  std::thread(Watch).detach();
}

StopOnSignals::StopOnSignals(std::stop_source &source) {
  std::lock_guard lock(g_mutex);
  g_source = &source;
}

StopOnSignals::~StopOnSignals() {
  std::lock_guard lock(g_mutex);
  g_source = nullptr;
}

int StopSignal() { return g_signal.load(); }

const char *StopSignalName() { return g_signal.load() == SIGTERM ? "SIGTERM" : "SIGINT"; }

} // namespace orbitshade
