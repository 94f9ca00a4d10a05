// SPDX-License-Identifier: MIT
#include "library_entry.h"

#include "status_format.h"

extern "C" {
int32_t Total;
}

namespace orbitshade {

char StatusText[kStatusTextSize];
bool g_initialisers_ran;
bool g_finalisers_ran;

namespace {

using StaticHook = void (*)();

// The libraries define no static constructors or destructors of their own;
// the lists stay empty, and the entry keeps the loader's run-once contract.
struct HookList {
  const StaticHook *first;
  const StaticHook *last;
};
constexpr HookList kInitialisers{nullptr, nullptr};
constexpr HookList kFinalisers{nullptr, nullptr};

void RunHooks(const HookList &hooks) {
  for (const StaticHook *hook = hooks.first; hook != hooks.last; ++hook)
    (*hook)();
}

} // namespace

int32_t LibMain(void * /*instance*/, uint32_t reason, void * /*reserved*/) {
  switch (reason) {
  case kProcessAttach:
    FormatStatus(StatusText, "LibMain(): DLL loaded");
    Total = kInfoRows;
    break;
  case kProcessDetach:
    FormatStatus(StatusText, "LibMain(): DLL unloaded");
    break;
  default:
    break;
  }
  return 1;
}

int32_t LibraryEntry(void *instance, uint32_t reason, void *reserved) {
  // The flag is set before the list runs, so a re-entrant notification
  // cannot run it twice.
  if (reason == kProcessAttach && !g_initialisers_ran) {
    g_initialisers_ran = true;
    RunHooks(kInitialisers);
  } else if (reason == kProcessDetach && !g_finalisers_ran) {
    g_finalisers_ran = true;
    RunHooks(kFinalisers);
  }
  return LibMain(instance, reason, reserved);
}

} // namespace orbitshade
