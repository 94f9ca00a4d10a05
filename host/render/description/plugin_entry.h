// SPDX-License-Identifier: MIT
// A plug-in as descriptions and presets speak of it: its name, file and
// method table, and the rules for the names a description may record. The
// catalog (session/plugin_catalog.h) finds and opens the files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbitshade {

struct MethodInfo {
  std::string title;
  std::string note;
};

struct PluginDeclared;

struct PluginEntry {
  std::string name; // the file name without its ending
  std::filesystem::path path;
  std::vector<MethodInfo> methods;
  std::string table; // TableFingerprint of the methods
  // What NAME.json beside the library declares; null without one. Shared,
  // so that a preset found in it outlives any one copy of the entry.
  std::shared_ptr<const PluginDeclared> declared;

  // The method's title for display: the declared one, else the table's.
  const std::string &DisplayTitle(int method) const;
};

// A short text that identifies a method table by its rows' titles and
// notes, so that a plug-in is recognised whatever its file is called:
// "fnv1a64:" and 16 hex digits.
std::string TableFingerprint(const std::vector<MethodInfo> &methods);

// The name a plug-in is known by: its file name without folder or ending.
std::string PluginName(const std::filesystem::path &path);

// True when `text` can only be looked up by name: no folder, no ending, no
// leading dot. What a picture records is used only in this form.
bool IsBarePluginName(std::string_view text);

} // namespace orbitshade
