// SPDX-License-Identifier: MIT
// Timestamps of a render's phases (instances opened, rows begun and ended,
// the colour plan, the PNG's bands deflated, the writer's end, the pool's
// end) for bench/ to see where the wall time goes. Off unless a front end
// enables it; then a mark costs a lock.
#pragma once

#include <vector>

namespace orbitshade::timeline {

struct Event {
  double seconds; // since Enable()
  const char *what; // a string literal
  int worker;       // -1: not a worker's (a band's: its deflating thread)
  long job;         // -1: none
  long row;         // -1: none (a band's: its number)
};

// Starts the clock; marks before it are dropped.
void Enable();
bool Enabled();
void Mark(const char *what, int worker = -1, long job = -1, long row = -1);
std::vector<Event> Events();

} // namespace orbitshade::timeline
