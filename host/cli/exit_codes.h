// SPDX-License-Identifier: MIT
// Exit codes of the orbitshade command, one per kind of failure so that
// scripts can tell them apart, and the one mapping from the render
// library's error kinds to them.
#pragma once

#include "render_error.h"

namespace orbitshade {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,       // anything not listed below
  kExitUsage = 2,         // unknown option, missing argument, bad choice
  kExitBadNumber = 3,     // a number that does not parse or is not finite
  kExitPluginMissing = 4, // no plug-in file at the path, or not a file
  kExitNotALibrary = 5,   // the file is not a loadable library
  kExitNotAPlugin = 6,    // a library without Info or Total
  kExitBrokenPlugin = 7,  // a bad Total or a broken method table
  kExitBadMethod = 8,     // a method index outside the table
  kExitBadSize = 9,       // an image size of 0, or too large for memory
  kExitOutputError = 10,  // the picture cannot be written
  kExitBadInputFile = 11, // a parameter, palette or piece file that cannot be used
  kExitImprecise = 12,    // a view too narrow for the arithmetic that would render it
  kExitCheckFailed = 13,  // orbitshade check: the plug-in failed a check
  kExitInterrupted = 130, // SIGINT
  kExitTerminated = 143,  // SIGTERM
};

// `stop_signal` is the signal that cancelled the command, if any.
int ExitCodeFor(ErrorKind kind, int stop_signal);

} // namespace orbitshade
