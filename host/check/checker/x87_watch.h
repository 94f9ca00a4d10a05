// SPDX-License-Identifier: MIT
// Which x87 instructions a plug-in's routines run, found by stepping through
// them one instruction at a time (the trap flag): a 32-bit library built
// without -msse2 -mfpmath=sse does its arithmetic in the x87 unit's 80-bit
// registers, and its results drift from every other target's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "call_watch.h"

namespace orbitshade {
class PluginLibrary;
}

namespace orbitshade::check {

struct X87Instruction {
  const void *address;
  Routine routine;
  bool arithmetic; // computes (fadd, fmul, fsqrt, fcom...), rather than loads or stores
  const char *name;
};

// False where the checker cannot step (not x86).
bool X87WatchAvailable();

// Runs `body` one instruction at a time and returns the x87 instructions it
// ran inside `library`'s code, each address once.
std::vector<X87Instruction> WatchX87(const PluginLibrary &library, const std::function<void()> &body);

} // namespace orbitshade::check
