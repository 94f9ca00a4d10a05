// SPDX-License-Identifier: MIT
// A plug-in that crashes (SIGSEGV, SIGFPE, SIGILL, SIGBUS) ends the command
// with one line naming the plug-in, the method and the routine, removes
// the picture being written, and exits with kExitPluginCrashed. A crash in
// the program's own code keeps its usual end, the temporary file removed.
#pragma once

namespace orbitshade {

// Once, early in main: handlers for every thread.
void WatchPluginCrashes();

} // namespace orbitshade
