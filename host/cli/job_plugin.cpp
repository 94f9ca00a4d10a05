// SPDX-License-Identifier: MIT
#include "job_plugin.h"

#include <filesystem>
#include <string>

namespace orbitshade {

// Changes the caller's parameters only after the method check, so a refused method leaves them as
// they were; with 9 methods, 0 to 8 pass.
PluginLibrary OpenJobPlugin(RenderParameters &parameters) {
  PluginLibrary plugin = OpenPlugin(parameters.plugin);
  const int method = parameters.scene.inputs.method;
  if (method < 0 || method >= plugin.total())
    throw RenderError(ErrorKind::kBadMethod, parameters.plugin + ": method " + std::to_string(method) +
                                                 " is outside 0 to " + std::to_string(plugin.total() - 1));
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(parameters.plugin, error);
  // Without an absolute path the job goes on with the given one.
  if (!error)
    parameters.plugin = absolute.string();
  return plugin;
}

} // namespace orbitshade
