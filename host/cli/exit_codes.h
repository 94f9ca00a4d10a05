// SPDX-License-Identifier: MIT
// Exit codes of the orbitshade command: one per kind of failure, so that
// scripts can tell them apart. This table is the only place they are
// written: the mapping from the render library's error kinds, the help
// text and the manual page read it, and a test holds the README's table to it.
#pragma once

#include <span>

#include "render_error.h"

namespace orbitshade {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitCheckFailed = 13, // orbitshade check: the plug-in failed a check
  kExitPluginCrashed = 15, // a plug-in's routine crashed the command (plugin_crash.h)
  kExitInterrupted = 130,
  kExitTerminated = 143,
};

struct ExitCodeRow {
  int code;
  const char *meaning;
  bool has_kind; // whether an error kind leads to it
  ErrorKind kind;
};

std::span<const ExitCodeRow> ExitCodes();

// The code for an error of `kind`; `stop_signal` is the signal that
// cancelled the command, if any.
int ExitCodeFor(ErrorKind kind, int stop_signal);

// The table as the help text's footer shows it.
std::string ExitCodesText();

} // namespace orbitshade
