// SPDX-License-Identifier: MIT
#include "exit_codes.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace orbitshade {

namespace {

// Ties each exit code of the command to its meaning and, where there is one, to the error kind
// that leads to it. Lookup and help text both read this one constant table, so a new row reaches
// both. Where has_kind is false, the kind is only a filler.
constexpr ExitCodeRow kRows[] = {
    {kExitOk, "success", false, ErrorKind::kInternal},
    {kExitFailure, "any other failure", true, ErrorKind::kInternal},
    {kExitUsage, "bad command line: an unknown option, a missing argument, a bad choice, a contradictory setting",
     true, ErrorKind::kUsage},
    {3, "bad value: a number or setting that does not parse, is not finite or is outside its range", true,
     ErrorKind::kBadValue},
    {4, "no plug-in file at the path, or none of that name", true, ErrorKind::kPluginMissing},
    {5, "the plug-in file is not a loadable library", true, ErrorKind::kNotALibrary},
    {6, "the library is not a plug-in (no Info or Total)", true, ErrorKind::kNotAPlugin},
    {7, "a broken method table", true, ErrorKind::kBrokenPlugin},
    {8, "a method outside the plug-in's table", true, ErrorKind::kBadMethod},
    {9, "a render too large for this machine's memory", true, ErrorKind::kTooLarge},
    {10, "the output cannot be written", true, ErrorKind::kOutput},
    {11, "an unusable parameter, palette or piece file", true, ErrorKind::kBadInputFile},
    {12, "a view too narrow for the arithmetic that would render it", true, ErrorKind::kImprecise},
    {kExitCheckFailed, "a plug-in that fails orbitshade check", false, ErrorKind::kInternal},
    {14, "the explorer cannot listen at its address: in use, not this machine's, or not allowed", true,
     ErrorKind::kListen},
    {kExitPluginCrashed,
     "a plug-in crashed (SIGSEGV, SIGFPE, SIGILL or SIGBUS) in one of its routines (serve starts its server again "
     "without it)",
     false,
     ErrorKind::kInternal},
    {kExitInterrupted, "interrupted by SIGINT", false, ErrorKind::kCancelled},
    {kExitTerminated, "interrupted by SIGTERM", false, ErrorKind::kCancelled},
};

} // namespace

std::span<const ExitCodeRow> ExitCodes() { return kRows; }

// Cancellation is settled before the table because one kind has two codes: 143 for SIGTERM, and
// 130 for any other value, 0 included.
int ExitCodeFor(ErrorKind kind, int stop_signal) {
  if (kind == ErrorKind::kCancelled)
    return stop_signal == SIGTERM ? kExitTerminated : kExitInterrupted;
  // Without the has_kind test, kInternal would match the first row and report success; with it,
  // the code is 1.
  for (const ExitCodeRow &row : kRows)
    if (row.has_kind && row.kind == kind)
      return row.code;
  return kExitFailure;
}

std::string ExitCodesText() {
  std::string text = "Exit codes:\n";
  for (const ExitCodeRow &row : kRows) {
    // snprintf would cut a longer row and lose its newline, so a meaning must stay within about
    // 150 characters.
    char line[160];
    std::snprintf(line, sizeof line, "  %3d  %s\n", row.code, row.meaning);
    text += line;
  }
  return text;
}

} // namespace orbitshade
