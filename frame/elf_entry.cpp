// SPDX-License-Identifier: MIT
// ELF has no loader notifications: a load-time constructor stands in for
// process attach and an unload-time destructor for process detach.
#include "library_entry.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  orbitshade::LibraryEntry(nullptr, orbitshade::kProcessAttach, nullptr);
}

__attribute__((destructor)) void OnUnload() {
  orbitshade::LibraryEntry(nullptr, orbitshade::kProcessDetach, nullptr);
}

} // namespace
