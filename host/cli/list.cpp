// SPDX-License-Identifier: MIT
// orbitshade list [PLUGIN]: a plug-in's Total and every row of its table,
// or, without a plug-in, every plug-in found by name and its methods.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "session/plugin_catalog.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Wraps `text` in double quotes with a backslash before each quote or backslash inside it, so a"b
// prints as "a\"b" and the closing quote stays recognisable. Other characters, line breaks
// included, pass through unchanged.
std::string Quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// `shown` is only the heading. Rows count from 0, so a table with Total 12 ends at row 11.
void PrintTable(const std::string &shown, const std::vector<MethodInfo> &methods) {
  std::printf("%s: Total %zu, table %s\n", shown.c_str(), methods.size(),
              TableFingerprint(methods).c_str());
  for (std::size_t row = 0; row < methods.size(); ++row)
    std::printf("%3zu  %s  note %s\n", row, Quoted(methods[row].title).c_str(),
                Quoted(methods[row].note).c_str());
}

int List(const std::string &name_or_path) {
  const PluginCatalog catalog = PluginCatalog::Installed();
  if (name_or_path.empty()) {
    std::vector<std::string> skipped;
    // Reasons for skipping go to stderr, which leaves stdout to the tables. They are printed
    // before the empty check, so they appear even when the command then fails.
    const std::vector<PluginEntry> entries = catalog.List(&skipped);
    for (const std::string &why : skipped)
      std::fprintf(stderr, "list: skipped %s\n", why.c_str());
    if (entries.empty()) {
      std::string searched;
      for (const auto &folder : catalog.folders())
        searched += (searched.empty() ? "" : ", ") + folder.string();
      throw RenderError(ErrorKind::kPluginMissing, "list: no plug-ins in " + searched);
    }
    for (const PluginEntry &entry : entries) {
      PrintTable(entry.name + " (" + entry.path.string() + ")", entry.methods);
      std::printf("\n");
    }
    return kExitOk;
  }
  // The heading repeats what the user typed, not the path it resolved to.
  PrintTable(name_or_path, catalog.Resolve(name_or_path, PluginNaming::kNameOrPath).entry.methods);
  return kExitOk;
}

} // namespace

void AddListCommand(CLI::App &app, CommandRun &run) {
  // Parsing fills this string after the function has returned, so the callback and the stored run
  // share its ownership.
  auto plugin = std::make_shared<std::string>();
  CLI::App *list = app.add_subcommand(
      "list", "Print a plug-in's Total and every method row; without one, every plug-in found");
  // Not marked required: left out, the string stays empty and List takes its every-plug-in branch.
  list->add_option("plugin", *plugin, "Plug-in: a name (trapshade) or a library's path");
  list->callback([&run, plugin] { run = [plugin] { return List(*plugin); }; });
}

} // namespace orbitshade
