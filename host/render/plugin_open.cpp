// SPDX-License-Identifier: MIT
#include "plugin_open.h"

#include "render_error.h"

namespace orbitshade {

namespace {

// Opens a plug-in and turns the loader's PluginError into a RenderError, choosing the kind from
// the fault and keeping the message. A failed copy, like a fault the switch does not list, ends as
// kInternal.
ErrorKind KindOf(PluginFault fault) {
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

} // namespace

PluginLibrary OpenPlugin(const std::filesystem::path &path, PluginLibrary::Instance instance) {
  try {
    return PluginLibrary::Open(path, instance);
  } catch (const PluginError &e) {
    // RenderError copies the text into strings of its own, so the message outlives `e`.
    throw RenderError(KindOf(e.fault()), e.what());
  }
}

} // namespace orbitshade
