// SPDX-License-Identifier: MIT
// The library entry shared by every plug-in: LibMain, the run-once entry
// routine the platform's load notifications drive, and the exported Total.
#pragma once

#include <stdint.h>

#include "orbitshade/plugin_abi.h"

extern "C" {
// Exported row count: 0 until process attach, then the table's row count.
ORBITSHADE_EXPORT extern int32_t Total;
// Exported method table; each library defines it in its table file.
ORBITSHADE_EXPORT extern const MethodEntry Info[];
}

namespace orbitshade {

// Notification codes of the system's dynamic-library loader.
enum LoadReason : uint32_t {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};

// Defined by each library's table file, next to Info, from Info's extent.
extern const int32_t kInfoRows;

inline constexpr int kStatusTextSize = 128;
extern char StatusText[kStatusTextSize];

// Flags of the run-once static initialiser and finaliser lists.
extern bool g_initialisers_ran;
extern bool g_finalisers_ran;

// Uses only the reason; always 1.
int32_t LibMain(void *instance, uint32_t reason, void *reserved);

// What the platform's entry point calls for every notification: runs the
// initialisers (attach) or finalisers (detach) at most once each, then
// LibMain, and returns LibMain's result.
int32_t LibraryEntry(void *instance, uint32_t reason, void *reserved);

} // namespace orbitshade
