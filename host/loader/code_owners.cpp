// SPDX-License-Identifier: MIT
#include "code_owners.h"

#include <atomic>
#include <cstring>

namespace orbitshade::code_owners {

namespace {

// Every instance a long-lived process loads, a pool's and a server's
// reloads included, for a long while; later ones go unnamed.
constexpr int kInstances = 2048;
constexpr int kSpans = 8;
constexpr int kRoutines = 3;

struct Instance {
  std::atomic<bool> live{false};
  char name[96] = {};
  std::uintptr_t spans[kSpans][2] = {};
  int span_count = 0;
  // The method being run and its routines, written together before
  // `method` is published.
  std::atomic<int> method{-1};
  std::atomic<std::uintptr_t> routines[kRoutines] = {};
};

Instance g_instances[kInstances];
std::atomic<int> g_used{0};

const char *const kNames[kRoutines] = {"begin", "step", "finish"};

} // namespace

int AddInstance(const char *name, const std::uintptr_t *bounds, std::size_t count) {
  const int slot = g_used.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kInstances)
    return -1;
  Instance &i = g_instances[slot];
  std::strncpy(i.name, name, sizeof i.name - 1);
  i.span_count = static_cast<int>(count < kSpans ? count : kSpans);
  for (int s = 0; s < i.span_count; ++s) {
    i.spans[s][0] = bounds[2 * s];
    i.spans[s][1] = bounds[2 * s + 1];
  }
  i.live.store(true, std::memory_order_release);
  return slot;
}

void RemoveInstance(int slot) {
  if (slot >= 0 && slot < kInstances)
    g_instances[slot].live.store(false, std::memory_order_release);
}

void NoteMethod(int slot, int method, OrbitRoutine begin, OrbitRoutine step, OrbitRoutine finish) {
  if (slot < 0 || slot >= kInstances)
    return;
  Instance &i = g_instances[slot];
  i.method.store(-1, std::memory_order_release);
  const OrbitRoutine routines[kRoutines] = {begin, step, finish};
  for (int r = 0; r < kRoutines; ++r)
    i.routines[r].store(reinterpret_cast<std::uintptr_t>(routines[r]), std::memory_order_relaxed);
  i.method.store(method, std::memory_order_release);
}

bool Lookup(std::uintptr_t pc, Site &site) noexcept {
  const int used = g_used.load(std::memory_order_acquire);
  for (int slot = 0; slot < used && slot < kInstances; ++slot) {
    const Instance &i = g_instances[slot];
    if (!i.live.load(std::memory_order_acquire))
      continue;
    bool inside = false;
    for (int s = 0; s < i.span_count && !inside; ++s)
      inside = pc >= i.spans[s][0] && pc < i.spans[s][1];
    if (!inside)
      continue;
    site = Site{};
    site.plugin = i.name;
    site.method = i.method.load(std::memory_order_acquire);
    if (site.method >= 0) {
      // The routine starting nearest below: the one running, unless it
      // called a helper of the library's laid out after another routine.
      std::uintptr_t best = 0;
      for (int r = 0; r < kRoutines; ++r) {
        const std::uintptr_t start = i.routines[r].load(std::memory_order_relaxed);
        if (start != 0 && start <= pc && start >= best) {
          best = start;
          site.routine = kNames[r];
        }
      }
      site.offset = site.routine != nullptr ? pc - best : 0;
    }
    return true;
  }
  return false;
}

} // namespace orbitshade::code_owners
