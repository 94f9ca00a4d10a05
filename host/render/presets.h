// SPDX-License-Identifier: MIT
// Presets: for each method of each plug-in, settings chosen so that its
// character shows in a picture. A front end applies one to the parameters
// its user did not set.
#pragma once

#include <span>
#include <string_view>

#include "parameters.h"

namespace orbitshade {

struct Preset {
  const char *name;    // how a user names it
  const char *library; // the plug-in family it is made for
  int method;          // its row, or -1 for every row without a preset of its own
  void (*apply)(RenderParameters &);
};

std::span<const Preset> Presets();

// The preset for `library`'s row `method`: its own, else the library's
// preset for every row; nullptr when there is none.
const Preset *FindPreset(std::string_view library, int method);

} // namespace orbitshade
