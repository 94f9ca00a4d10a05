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

#include "description/parameters.h"

namespace orbitshade {

struct Preset {
  const char *name;    // how a user names it (--preset NAME)
  const char *library; // the plug-in family it is made for
  const char *table;   // the family's TableFingerprint
  int method;          // its row, or -1 for every row without a preset of its own
  const char *summary; // what it shows, for captions
  void (*apply)(RenderParameters &);
};

std::span<const Preset> Presets();

// The preset for `library`'s row `method`: its own, else the library's
// preset for every row; nullptr when there is none.
const Preset *FindPreset(std::string_view library, int method);

// The preset for row `method` of a plug-in with method table `table` and
// file name `name` (see above); nullptr for a table without presets.
const Preset *FindPresetForTable(std::string_view table, std::string_view name, int method);

// The preset called `name`; nullptr when there is none.
const Preset *FindPresetNamed(std::string_view name);

// Every preset's name, comma-separated, for messages.
std::string PresetNames();

// The plug-in inputs (parameter keys among epsilon, seed, seed-point and
// est-scale) that a plug-in with method table `table` and file name `name`
// reads, for a front end that shows only what matters; nullptr for a
// plug-in this program does not know, which may read any of them.
const std::vector<std::string_view> *InputsRead(std::string_view table, std::string_view name);

// Whether some preset sets `key` to other than the plain default, so that
// a render's default for it depends on its method.
bool PresetSets(std::string_view key);

} // namespace orbitshade
