// SPDX-License-Identifier: MIT
#include "presets.h"

namespace orbitshade {

namespace {

// Keeps a fixed table of presets and finds them by library and row, by method table or by name.
// Each preset's function starts from the shared whole-set view and then writes its own fields,
// leaving the caller's other parameters as they were. Lookups return pointers into the static
// table, or nullptr, so the caller has nothing to free.
constexpr char kTrapTable[] = "fnv1a64:963b06d244124722";
constexpr char kDimTable[] = "fnv1a64:f28fa3de1e491c3a";

void WholeSet(RenderParameters &p) {
  p.spec.view.center = {-0.6, 0.0};
  p.spec.view.width = 3.0;
  p.spec.maxiter = 300;
  // Orbits that leave a radius of 2 at once would leave the corners black.
  p.spec.bailout = 8.0;
}

void Trap(RenderParameters &p) {
  WholeSet(p);
  p.spec.inputs.epsilon = 0.05;
  p.spec.colour.palette = "fire";
  // Trap bands are thin: one sample a pixel shows them as noise.
  p.spec.view.supersample = 2;
}

void Dim(RenderParameters &p) {
  WholeSet(p);
  p.spec.colour.palette = "ocean";
}

void DimEarly(RenderParameters &p) {
  WholeSet(p);
  p.spec.colour.palette = "twilight";
  p.spec.inputs.est_scale = 1.0;
}

const Preset kPresets[] = {
    {"trapshade", "trapshade", kTrapTable, -1, "the whole set, band 0.05, fire", Trap},
    {"dimshade", "dimshade", kDimTable, -1, "the whole set, ocean", Dim},
    // Row 5's total is 12.5 pi for every orbit; its outputs carry the picture.
    {"dimshade-5", "dimshade", kDimTable, 5, "the whole set, ocean, coloured by out_x",
     [](RenderParameters &p) {
       Dim(p);
       p.spec.colour.channel = Channel::kOutX;
     }},
    {"dimshade-early", "dimshade-early", kDimTable, -1, "the whole set, twilight", DimEarly},
    {"dimshade-early-5", "dimshade-early", kDimTable, 5, "the whole set, twilight, coloured by out_x",
     [](RenderParameters &p) {
       DimEarly(p);
       p.spec.colour.channel = Channel::kOutX;
     }},
};

// A preset for the exact row wins wherever it stands in the table, so the -1 entry is only
// remembered until the loop ends. For "dimshade", row 5 gives "dimshade-5" and row 2 falls back to
// "dimshade".
const Preset *InLibrary(std::string_view library, int method) {
  const Preset *family = nullptr;
  for (const Preset &p : kPresets) {
    if (library != p.library)
      continue;
    if (p.method == method)
      return &p;
    if (p.method == -1 && family == nullptr)
      family = &p;
  }
  return family;
}

} // namespace

std::span<const Preset> Presets() { return kPresets; }

const Preset *FindPreset(std::string_view library, int method) { return InLibrary(library, method); }

// Two libraries share kDimTable, so `name` decides between them; a name that fits neither gets the
// first library listed with that table, here "dimshade". A known name with an unknown table finds
// nothing.
const Preset *FindPresetForTable(std::string_view table, std::string_view name, int method) {
  const char *first = nullptr;
  for (const Preset &p : kPresets) {
    if (table != p.table)
      continue;
    // The search starts again by library, because this entry may be for another row than `method`.
    if (name == p.library)
      return InLibrary(p.library, method);
    if (first == nullptr)
      first = p.library;
  }
  return first == nullptr ? nullptr : InLibrary(first, method);
}

const Preset *FindPresetNamed(std::string_view name) {
  for (const Preset &p : kPresets)
    if (name == p.name)
      return &p;
  return nullptr;
}

std::string PresetNames() {
  std::string out;
  for (const Preset &p : kPresets)
    out += (out.empty() ? "" : ", ") + std::string(p.name);
  return out;
}

} // namespace orbitshade
