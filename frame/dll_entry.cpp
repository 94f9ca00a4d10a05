// SPDX-License-Identifier: MIT
// The DLL's own entry point: the linker names it as the image's entry, so
// no C runtime start-up code is linked in (and with it no allocator).
#include <windows.h>

#include "library_entry.h"

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason,
                                     LPVOID reserved) {
  return orbitshade::LibraryEntry(instance, reason, reserved);
}
