// SPDX-License-Identifier: MIT
// The loader under the render library's errors: a plug-in that cannot be
// opened is a RenderError of the kind its fault is.
#pragma once

#include <filesystem>

#include "plugin_library.h"

namespace orbitshade {

// Opens a plug-in: the system loader's shared instance, or a private one
// that one thread may run orbits in beside the others. Throws RenderError.
PluginLibrary OpenPlugin(const std::filesystem::path &path,
                         PluginLibrary::Instance instance = PluginLibrary::Instance::kShared);

} // namespace orbitshade
