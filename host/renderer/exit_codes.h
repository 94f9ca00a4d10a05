// SPDX-License-Identifier: MIT
// Exit codes of the orbitshade command: one per kind of failure, so that
// scripts can tell them apart.
#pragma once

#include <stdexcept>
#include <string>

#include "plugin_library.h"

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
  kExitBadInputFile = 11, // a parameter or palette file that cannot be used
  kExitInterrupted = 130, // SIGINT
  kExitTerminated = 143,  // SIGTERM
};

// A failure with its exit code and a one-line message.
class CommandError : public std::runtime_error {
public:
  CommandError(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

private:
  int code_;
};

inline int ExitCodeFor(PluginFault fault) {
  switch (fault) {
  case PluginFault::kMissingFile:
  case PluginFault::kNotAFile:
    return kExitPluginMissing;
  case PluginFault::kNotALibrary:
    return kExitNotALibrary;
  case PluginFault::kMissingSymbol:
    return kExitNotAPlugin;
  case PluginFault::kBadTotal:
  case PluginFault::kBrokenTable:
    return kExitBrokenPlugin;
  case PluginFault::kCopyFailed:
    break;
  }
  return kExitFailure;
}

// Opens a plug-in for the command: a loader fault becomes its exit code.
inline PluginLibrary OpenPluginForCommand(
    const std::filesystem::path &path,
    PluginLibrary::Instance instance = PluginLibrary::Instance::kShared) {
  try {
    return PluginLibrary::Open(path, instance);
  } catch (const PluginError &e) {
    throw CommandError(ExitCodeFor(e.fault()), e.what());
  }
}

} // namespace orbitshade
