// SPDX-License-Identifier: MIT
// orbitshade list PLUGIN: the plug-in's Total and every row of its table.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "render_error.h"

namespace orbitshade {

namespace {

std::string Quoted(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p; ++p) {
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += *p;
  }
  return out + "\"";
}

int List(const std::string &path) {
  const PluginLibrary plugin = OpenPlugin(path);
  std::printf("%s: Total %d\n", path.c_str(), plugin.total());
  for (int row = 0; row < plugin.total(); ++row) {
    const MethodEntry &m = plugin.method(row);
    std::printf("%3d  %s  note %s\n", row, Quoted(m.title).c_str(), Quoted(m.note).c_str());
  }
  return kExitOk;
}

} // namespace

void AddListCommand(CLI::App &app, CommandRun &run) {
  auto plugin = std::make_shared<std::string>();
  CLI::App *list = app.add_subcommand("list", "Print a plug-in's Total and every method row");
  list->add_option("plugin", *plugin, "Plug-in library")->required();
  list->callback([&run, plugin] { run = [plugin] { return List(*plugin); }; });
}

} // namespace orbitshade
