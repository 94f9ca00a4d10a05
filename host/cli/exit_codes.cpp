// SPDX-License-Identifier: MIT
#include "exit_codes.h"

#include <csignal>

namespace orbitshade {

int ExitCodeFor(ErrorKind kind, int stop_signal) {
  switch (kind) {
  case ErrorKind::kUsage:
    return kExitUsage;
  case ErrorKind::kBadNumber:
    return kExitBadNumber;
  case ErrorKind::kPluginMissing:
    return kExitPluginMissing;
  case ErrorKind::kNotALibrary:
    return kExitNotALibrary;
  case ErrorKind::kNotAPlugin:
    return kExitNotAPlugin;
  case ErrorKind::kBrokenPlugin:
    return kExitBrokenPlugin;
  case ErrorKind::kBadMethod:
    return kExitBadMethod;
  case ErrorKind::kBadSize:
    return kExitBadSize;
  case ErrorKind::kOutput:
    return kExitOutputError;
  case ErrorKind::kBadInputFile:
    return kExitBadInputFile;
  case ErrorKind::kImprecise:
    return kExitImprecise;
  case ErrorKind::kCancelled:
    return stop_signal == SIGTERM ? kExitTerminated : kExitInterrupted;
  case ErrorKind::kInternal:
    break;
  }
  return kExitFailure;
}

} // namespace orbitshade
