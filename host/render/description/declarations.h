// SPDX-License-Identifier: MIT
// What a plug-in declares about itself beside its library, in NAME.json next
// to NAME.so or NAME.dll: per method a display title, which inputs it reads
// and what it calls them, and presets in the parameter-file vocabulary. The
// file is optional; the project's own plug-ins carry theirs compiled in
// (presets.h) and are read through the same lookups.
//
//   {"orbitshade-declarations": 1,
//    "reads": ["epsilon"],                       every method, unless it says
//    "methods": [{"method": 1, "title": "...", "note": "...",
//                 "reads": ["epsilon", "seed"], "inputs": {"epsilon": "band half-width"}}],
//    "presets": [{"name": "near-1", "method": 1, "summary": "the whole set",
//                 "settings": {"center": ["-0.6", "0"], "view-width": "3", "palette": "ice"}}]}
//
// A preset without "method" is for every method without one of its own.
// Settings are the keys of a picture's parameters, as a parameter file
// writes them; never the plug-in, the method, or a palette file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "description/parameter_file.h"

namespace orbitshade {

struct DeclaredMethod {
  std::string title; // empty: the table's
  std::string note;
  std::optional<std::vector<std::string>> reads; // nullopt: as the file says for every method
  std::map<std::string, std::string> input_names;
};

struct DeclaredPreset {
  std::string name;
  int method = -1; // -1: every method without a preset of its own
  std::string summary;
  std::vector<ParameterItem> settings;
};

struct Declarations {
  std::filesystem::path file;
  std::optional<std::vector<std::string>> reads; // nullopt: not said
  std::map<int, DeclaredMethod> methods;
  std::vector<DeclaredPreset> presets;

  // What method `method` reads: its own list, else the file's; nullopt when
  // neither says.
  const std::vector<std::string> *ReadsOf(int method) const;
};

// The inputs a declaration may name: the parameters a plug-in receives.
const std::vector<std::string> &PluginInputs();

// NAME.json beside the library, when there is one.
std::optional<std::filesystem::path> DeclarationsFileOf(const std::filesystem::path &library);

// Reads and checks a declarations file for a table of `total` rows. Throws
// RenderError (bad input file) naming the file and what is wrong.
Declarations ReadDeclarations(const std::filesystem::path &file, int total);

} // namespace orbitshade
