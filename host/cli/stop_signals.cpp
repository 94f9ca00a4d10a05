// SPDX-License-Identifier: MIT
#include "stop_signals.h"

#include <atomic>
#include <csignal>

namespace orbitshade {

namespace {

// A handler can only reach the token through a global; it is set for the
// lifetime of one StopOnSignals.
std::atomic<CancelToken *> g_token{nullptr};
std::atomic<int> g_signal{0};
static_assert(std::atomic<CancelToken *>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
  g_signal.store(signal);
  if (CancelToken *token = g_token.load())
    token->Cancel();
  std::signal(signal, SIG_DFL);
}

} // namespace

StopOnSignals::StopOnSignals(CancelToken &token) {
  g_token.store(&token);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

StopOnSignals::~StopOnSignals() { g_token.store(nullptr); }

int StopSignal() { return g_signal.load(); }

const char *StopSignalName() { return g_signal.load() == SIGTERM ? "SIGTERM" : "SIGINT"; }

} // namespace orbitshade
