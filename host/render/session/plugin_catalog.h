// SPDX-License-Identifier: MIT
// Finding plug-ins: by path, or by name in a list of folders, and listing
// every plug-in a set of folders holds with its method table. A catalog is
// where a front end resolves the plug-in a description names: the command
// line's folders, a gallery's, or the fixed list a server offers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "description/plugin_entry.h"

namespace orbitshade {

class PluginLibrary;

// TableFingerprint of the library's method table.
std::string TableFingerprint(const PluginLibrary &library);

// The folders searched for a plug-in named without a path, in order:
// each folder of ORBITSHADE_PLUGIN_PATH (colon-separated), the installed
// plug-in folder relative to `program_dir`, then `program_dir` itself (the
// build tree keeps the plug-ins beside the program). A program that is not
// installed in the programs' folder (a language binding) gives its own
// path from where it is to the installed plug-ins.
std::vector<std::filesystem::path> DefaultPluginFolders(const std::filesystem::path &program_dir,
                                                        const std::filesystem::path &plugins_from_program = {});
// The folders of ORBITSHADE_PLUGIN_PATH alone.
std::vector<std::filesystem::path> EnvironmentPluginFolders();

// The folder of the running program.
std::filesystem::path ProgramDirectory();

// `name_or_path` as a path when it names an existing file or has a folder
// or another file ending in it; else the first `<folder>/<name><ending>`
// found (a name may come with the platform's ending: trapshade.so).
// nullopt when a name is found nowhere.
std::optional<std::filesystem::path> FindPlugin(std::string_view name_or_path,
                                                const std::vector<std::filesystem::path> &folders);

// Every loadable plug-in in `folders`, the first of each name, in folder
// order and then by name. Files that are not plug-ins are skipped; with
// `skipped`, each one's path and why it was skipped go there.
std::vector<PluginEntry> ListPlugins(const std::vector<std::filesystem::path> &folders,
                                     std::vector<std::string> *skipped = nullptr);

// A plug-in as a description uses it.
struct ResolvedPlugin {
  PluginEntry entry; // its path absolute
  // Found by name: descriptions record the name, which works wherever the
  // plug-in is installed. One given by path keeps its path in parameter
  // files; pictures record only the name.
  bool by_name = false;

  int total() const { return static_cast<int>(entry.methods.size()); }
  // The name or the path, as a parameter file records it.
  std::string Recorded() const { return by_name ? entry.name : entry.path.string(); }
};

// How trustworthy the text naming a plug-in is.
enum class PluginNaming {
  kNameOrPath, // the user's own: the command line, a parameter file
  kNameOnly,   // a picture: a path would let it choose code to run
};

class PluginCatalog {
public:
  // Names are looked up in `folders`, in order.
  explicit PluginCatalog(std::vector<std::filesystem::path> folders);
  // DefaultPluginFolders(ProgramDirectory()).
  static PluginCatalog Installed();
  // DefaultPluginFolders(directory, plugins_from_directory): for code
  // loaded into another program, from where it is installed.
  static PluginCatalog InstalledFrom(const std::filesystem::path &directory,
                                     const std::filesystem::path &plugins_from_directory);
  // Only these plug-ins, by name: what a server offers.
  static PluginCatalog Listed(std::vector<PluginEntry> entries);

  // The plug-in `text` names. Throws RenderError: the loader's kinds, and
  // plug-in missing naming the folders searched (or the listed names).
  ResolvedPlugin Resolve(std::string_view text, PluginNaming naming) const;

  // The file `text` names, without opening it (a library of another target
  // cannot be), and whether it was found by name. Throws RenderError
  // (plug-in missing).
  std::pair<std::filesystem::path, bool> Locate(std::string_view text, PluginNaming naming) const;

  // Every plug-in the catalog offers, as ListPlugins finds them.
  std::vector<PluginEntry> List(std::vector<std::string> *skipped = nullptr) const;
  const std::vector<std::filesystem::path> &folders() const { return folders_; }

private:
  std::vector<std::filesystem::path> folders_;
  std::vector<PluginEntry> listed_;
  bool only_listed_ = false;
};

} // namespace orbitshade
