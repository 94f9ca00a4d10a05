// SPDX-License-Identifier: MIT
// Presets: for each method of each plug-in, settings chosen so that its
// character shows in a picture. A front end applies one to a fresh
// RenderParameters and then sets what its user asked for on top, so a
// preset fills in exactly what the user left unset.
//
// A plug-in is recognised by its method table (TableFingerprint), so a
// renamed file still gets its presets. dimshade and dimshade-early share
// one table; between plug-ins with the same table the file name decides,
// and a renamed one of them gets the first (dimshade's).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "description/declarations.h"
#include "description/parameters.h"
#include "description/plugin_entry.h"

namespace orbitshade {

struct Preset {
  std::string name;    // how a user names it (--preset NAME)
  std::string library; // the plug-in family it is made for
  std::string table;   // the family's TableFingerprint
  int method;          // its row, or -1 for every row without a preset of its own
  std::string summary; // what it shows, for captions
  // The project's own presets are code; a declared one is settings in the
  // parameter-file vocabulary (declarations.h). Apply does either.
  void (*apply)(RenderParameters &) = nullptr;
  std::vector<ParameterItem> settings;
  std::string origin; // the declarations file, for messages

  void Apply(RenderParameters &parameters) const;
};

// A plug-in's declarations and the presets they give it.
struct PluginDeclared {
  Declarations declarations;
  std::vector<Preset> presets;
};

// The project's own plug-ins' presets, compiled in.
std::span<const Preset> Presets();

// The presets a declarations file gives a plug-in called `name` with table `table`.
std::vector<Preset> DeclaredPresets(const Declarations &declarations, const std::string &name,
                                    const std::string &table);

// The preset of row `method` among `presets`: its own, else the one for
// every row; nullptr when there is none.
const Preset *PresetOfMethod(std::span<const Preset> presets, int method);

// The project's preset for `library`'s row `method` (see PresetOfMethod).
const Preset *FindPreset(std::string_view library, int method);

// The project's preset for row `method` of a plug-in with method table
// `table` and file name `name` (see above); nullptr for a table without
// presets.
const Preset *FindPresetForTable(std::string_view table, std::string_view name, int method);

// The preset for row `method` of `plugin`: what its declarations file gives
// it, else what the project has for its table.
const Preset *FindPresetFor(const PluginEntry &plugin, int method);

// The preset called `name`: among `plugin`'s declared ones first, when
// given, then the project's; nullptr when there is none.
const Preset *FindPresetNamed(std::string_view name, const PluginEntry *plugin = nullptr);

// Every preset's name, comma-separated, for messages: `plugin`'s declared
// ones, then the project's.
std::string PresetNames(const PluginEntry *plugin = nullptr);

// The plug-in inputs (parameter keys among epsilon, seed, seed-point and
// est-scale) that a plug-in with method table `table` and file name `name`
// reads, for a front end that shows only what matters; nullptr for a
// plug-in this program does not know, which may read any of them.
const std::vector<std::string_view> *InputsRead(std::string_view table, std::string_view name);

// The same for `plugin`'s row `method` (or the whole plug-in, for -1): what
// its declarations say, else what the project knows; nullopt when neither
// says.
std::optional<std::vector<std::string>> InputsReadBy(const PluginEntry &plugin, int method);

// Whether some preset sets `key` to other than the plain default, so that
// a render's default for it depends on its method.
bool PresetSets(std::string_view key);

} // namespace orbitshade
