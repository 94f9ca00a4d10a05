// SPDX-License-Identifier: MIT
// Which loaded plug-in owns an address of code, and which of its routines
// starts nearest below it: what a crash handler says about a fault in a
// plug-in. Fixed tables written as libraries load and methods are bound,
// read by Lookup alone, which is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbitshade/plugin_abi.h"

namespace orbitshade::code_owners {

// A loaded instance's code, `count` spans of [begin, end) in `bounds`, under
// the name its file gives it. Returns its slot, or -1 when the table is
// full (its crashes go unnamed).
int AddInstance(const char *name, const std::uintptr_t *bounds, std::size_t count);
void RemoveInstance(int slot);

// The routines of `method` that instance `slot` runs now.
void NoteMethod(int slot, int method, OrbitRoutine begin, OrbitRoutine step, OrbitRoutine finish);

struct Site {
  const char *plugin = nullptr;  // the file name without its ending
  int method = -1;               // the method the instance was running, or -1
  const char *routine = nullptr; // "begin", "step", "finish", or nullptr when not known
  std::uintptr_t offset = 0;     // from the routine's start
};

// Fills `site` and returns true when `pc` lies in a loaded plug-in's code.
bool Lookup(std::uintptr_t pc, Site &site) noexcept;

} // namespace orbitshade::code_owners
