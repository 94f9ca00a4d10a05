// SPDX-License-Identifier: MIT
#include "timeline.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace orbitshade::timeline {

namespace {

// Lets Mark return without taking the lock while marking is off; the start time and the event list
// are only touched under g_mutex.
std::atomic<bool> g_enabled{false};
std::chrono::steady_clock::time_point g_start;
std::mutex g_mutex;
std::vector<Event> g_events;

} // namespace

void Enable() {
  std::lock_guard lock(g_mutex);
  g_start = std::chrono::steady_clock::now();
  g_events.reserve(1 << 14);
  g_enabled.store(true, std::memory_order_release);
}

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void Mark(const char *what, int worker, long job, long row) {
  if (!g_enabled.load(std::memory_order_acquire))
    return;
  // Taken before the lock, so waiting for other threads does not shift the timestamp; events may
  // therefore be stored slightly out of time order.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_mutex);
  g_events.push_back({std::chrono::duration<double>(now - g_start).count(), what, worker, job, row});
}

std::vector<Event> Events() {
  std::lock_guard lock(g_mutex);
  return g_events;
}

} // namespace orbitshade::timeline
