// SPDX-License-Identifier: MIT
// What can go wrong in a render, as a kind and a one-line message. The
// library only reports; each front end decides what a kind means to its
// user (an exit code, an HTTP status).
#pragma once

#include <stdexcept>
#include <string>

#include "plugin_library.h"

namespace orbitshade {

enum class ErrorKind {
  kUsage,         // a bad choice or a missing or contradictory setting
  kBadNumber,     // a number that does not parse, is not finite or is out of range
  kPluginMissing, // no plug-in file at the path, or not a file
  kNotALibrary,   // the file is not a loadable library
  kNotAPlugin,    // a library without Info or Total
  kBrokenPlugin,  // a bad Total, a broken method table, a bind that installs nothing
  kBadMethod,     // a method index outside the table
  kBadSize,       // a picture size out of range, or too large for memory
  kOutput,        // the output cannot be written
  kBadInputFile,  // a parameter, palette or piece file that cannot be used
  kImprecise,     // a view narrower than the orbit arithmetic resolves
  kCancelled,     // the caller cancelled the job
  kInternal,      // anything else
};

class RenderError : public std::runtime_error {
public:
  RenderError(ErrorKind kind, const std::string &message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

private:
  ErrorKind kind_;
};

inline ErrorKind KindOf(PluginFault fault) {
  switch (fault) {
  case PluginFault::kMissingFile:
  case PluginFault::kNotAFile:
    return ErrorKind::kPluginMissing;
  case PluginFault::kNotALibrary:
    return ErrorKind::kNotALibrary;
  case PluginFault::kMissingSymbol:
    return ErrorKind::kNotAPlugin;
  case PluginFault::kBadTotal:
  case PluginFault::kBrokenTable:
    return ErrorKind::kBrokenPlugin;
  case PluginFault::kCopyFailed:
    break;
  }
  return ErrorKind::kInternal;
}

// Opens a plug-in; a loader fault becomes a RenderError of its kind.
inline PluginLibrary OpenPlugin(const std::filesystem::path &path,
                                PluginLibrary::Instance instance = PluginLibrary::Instance::kShared) {
  try {
    return PluginLibrary::Open(path, instance);
  } catch (const PluginError &e) {
    throw RenderError(KindOf(e.fault()), e.what());
  }
}

} // namespace orbitshade
