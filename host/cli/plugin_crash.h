// SPDX-License-Identifier: MIT
// A plug-in that crashes (SIGSEGV, SIGFPE, SIGILL, SIGBUS) ends the command
// with one line naming the plug-in, the method and the routine, removes
// the picture being written, and exits with kExitPluginCrashed. A crash in
// the program's own code keeps its usual end, the temporary file removed.
#pragma once

namespace orbitshade {

// Once, early in main: handlers for every thread.
void WatchPluginCrashes();

// The report's line goes to `fd` too, after the plug-in's name and a tab:
// for the process that started this one (serve's, which serves on without
// that plug-in).
void ReportPluginCrashesTo(int fd);

} // namespace orbitshade
