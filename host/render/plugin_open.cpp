// SPDX-License-Identifier: MIT
#include "plugin_open.h"

#include "binary_exports.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Several faults share a kind, so a caller that sees only the kind cannot tell a missing path from
// one that is not a file; the message still can.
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
  // Leaves the switch for the kInternal below, as would a value outside the enumerators.
  case PluginFault::kCopyFailed:
    break;
  }
  return ErrorKind::kInternal;
}

} // namespace

namespace {

constexpr check::Target kOwnTarget =
#if defined(__x86_64__) && defined(__linux__)
    check::Target::kLinuxX86_64;
#elif defined(__i386__) && defined(__linux__)
    check::Target::kLinuxI386;
#else
    // On such a build OtherTarget returns an empty string for every file, so the loader's own
    // message stands.
    check::Target::kOther;
#endif

// The system loader's words for a library of another target ("wrong ELF
// class", "invalid ELF header") say nothing about what the file is.
std::string OtherTarget(const std::filesystem::path &path) {
  const check::ImageInfo image = check::ReadImageFile(path);
  // Empty means there is nothing better to say: the format is unknown, the target matches and the
  // load failed for another reason, or this build has no target to compare.
  if (!image.recognised || image.target == kOwnTarget || kOwnTarget == check::Target::kOther)
    return {};
  return path.string() + ": a library for " + check::TargetName(image.target) + " (" + image.format +
         "), and this program loads " + check::TargetName(kOwnTarget) +
         " plug-ins; `orbitshade check " + path.string() + "` checks it on its own target";
}

} // namespace

PluginLibrary OpenPlugin(const std::filesystem::path &path, PluginLibrary::Instance instance) {
  try {
    return PluginLibrary::Open(path, instance);
  } catch (const PluginError &e) {
    // The file is examined only after a failed load. A kLinuxI386 library opened by a kLinuxX86_64
    // build gets the message naming both targets; the kind is kNotALibrary either way.
    if (e.fault() == PluginFault::kNotALibrary)
      if (std::string other = OtherTarget(path); !other.empty())
        throw RenderError(ErrorKind::kNotALibrary, other);
    throw RenderError(KindOf(e.fault()), e.what());
  }
}

} // namespace orbitshade
