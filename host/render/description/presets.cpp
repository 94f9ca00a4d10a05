// SPDX-License-Identifier: MIT
#include "description/presets.h"

#include <set>

namespace orbitshade {

namespace {

// Fills a RenderParameters from a table of built-in presets and finds the preset that fits a
// plug-in. Each table row runs a view function, then its family's inputs, then sets its palette,
// so later steps overwrite earlier ones. Lookups that take a method prefer its own row and fall
// back to the row marked -1. Where a plug-in carries declarations, they are consulted before the
// built-in table.
constexpr char kTrapTable[] = "fnv1a64:963b06d244124722";
constexpr char kDimTable[] = "fnv1a64:f28fa3de1e491c3a";

// The base of the other views, which call it first and then override what differs; a change to the
// bailout here reaches all of them.
void WholeSet(RenderParameters &p) {
  p.scene.view.center = {-0.6, 0.0};
  p.scene.view.width = 3.0;
  p.scene.maxiter = 300;
  // Orbits that leave a radius of 2 at once would leave the corners black.
  p.scene.bailout = 8.0;
}

// The views beyond the whole set: where orbits are long enough for the
// methods to differ.
void Seahorses(RenderParameters &p) {
  WholeSet(p);
  p.scene.view.center = {-0.7453, 0.1127};
  p.scene.view.width = 0.02;
  p.scene.maxiter = 600;
}

void Elephants(RenderParameters &p) {
  WholeSet(p);
  p.scene.view.center = {0.2821, 0.01};
  p.scene.view.width = 0.03;
  p.scene.maxiter = 600;
}

void Minibrot(RenderParameters &p) {
  WholeSet(p);
  p.scene.view.center = {-0.16, 1.035};
  p.scene.view.width = 0.1;
  p.scene.maxiter = 600;
}

// Keeps the limit of 300 and the bailout from WholeSet. The view is centred on 0 because a Julia
// set of z^2 + c is symmetric about it, and spans -1.6 to 1.6 across.
void Julia(RenderParameters &p, Complex c) {
  WholeSet(p);
  p.scene.map.julia = true;
  p.scene.map.julia_c = c;
  p.scene.view.center = {0.0, 0.0};
  p.scene.view.width = 3.2;
}

// The preset macro calls this after the view and then assigns the row's own palette, so
// trapshade-3 ends up with fire, not the ice set here.
void Trap(RenderParameters &p) {
  p.scene.inputs.epsilon = 0.05;
  // A palette dark at its low end: escaped orbits far from the set take the
  // low values and would otherwise wash the picture out.
  p.scene.colour.palette = "ice";
  // Trap bands are thin: one sample a pixel shows them as noise.
  p.scene.view.supersample = 2;
}

// Each row's preset: a view, then the family's inputs, then the palette.
#define ORBITSHADE_PRESET(view, family, palette_name)                                               \
  [](RenderParameters &p) {                                                                        \
    view;                                                                                          \
    family(p);                                                                                     \
    p.scene.colour.palette = palette_name;                                                          \
  }

void Dim(RenderParameters &) {}
void DimEarly(RenderParameters &p) { p.scene.inputs.est_scale = 1.0; }

// Row 5's total is 12.5 pi for every orbit; its outputs carry the picture.
void OutX(RenderParameters &p) { p.scene.colour.channel = Channel::kOutX; }

// Built on the first call and not changed afterwards, so the pointers the finders return stay
// valid. Row order counts: dimshade stands before dimshade-early, which makes it the fallback for
// a renamed plug-in with their shared table.
const std::vector<Preset> &OwnPresets() {
  // A lambda here must capture nothing, since apply is a plain function pointer. Commas inside a
  // view argument are protected by the parentheses of its call, and a second statement may follow
  // a semicolon, as OutX does.
  static const std::vector<Preset> presets = {
    // trapshade. Row 4's total is a fixed multiple of row 3's, so on one
    // view they give the same picture: they get different views.
    {"trapshade", "trapshade", kTrapTable, -1, "the whole set, ice",
     ORBITSHADE_PRESET(WholeSet(p), Trap, "ice"), {}, {}},
    {"trapshade-1", "trapshade", kTrapTable, 1, "the whole set, ice",
     ORBITSHADE_PRESET(WholeSet(p), Trap, "ice"), {}, {}},
    {"trapshade-2", "trapshade", kTrapTable, 2, "seahorse valley, ice",
     ORBITSHADE_PRESET(Seahorses(p), Trap, "ice"), {}, {}},
    {"trapshade-3", "trapshade", kTrapTable, 3, "seahorse valley, fire",
     ORBITSHADE_PRESET(Seahorses(p), Trap, "fire"), {}, {}},
    {"trapshade-4", "trapshade", kTrapTable, 4, "Julia set of -0.8+0.156i, ice",
     ORBITSHADE_PRESET(Julia(p, {-0.8, 0.156}), Trap, "ice"), {}, {}},
    {"trapshade-5", "trapshade", kTrapTable, 5, "the whole set, ice",
     ORBITSHADE_PRESET(WholeSet(p), Trap, "ice"), {}, {}},
    {"trapshade-6", "trapshade", kTrapTable, 6, "elephant valley, twilight",
     ORBITSHADE_PRESET(Elephants(p), Trap, "twilight"), {}, {}},
    {"trapshade-7", "trapshade", kTrapTable, 7, "the whole set, ice",
     ORBITSHADE_PRESET(WholeSet(p), Trap, "ice"), {}, {}},
    {"trapshade-8", "trapshade", kTrapTable, 8, "the whole set, ice",
     ORBITSHADE_PRESET(WholeSet(p), Trap, "ice"), {}, {}},

    {"dimshade", "dimshade", kDimTable, -1, "the whole set, ocean",
     ORBITSHADE_PRESET(WholeSet(p), Dim, "ocean"), {}, {}},
    {"dimshade-3", "dimshade", kDimTable, 3, "Julia set of -0.8+0.156i, ocean",
     ORBITSHADE_PRESET(Julia(p, {-0.8, 0.156}), Dim, "ocean"), {}, {}},
    {"dimshade-4", "dimshade", kDimTable, 4, "elephant valley, ocean",
     ORBITSHADE_PRESET(Elephants(p), Dim, "ocean"), {}, {}},
    {"dimshade-5", "dimshade", kDimTable, 5, "Julia set of -0.4+0.6i, ocean, coloured by out_x",
     ORBITSHADE_PRESET(Julia(p, {-0.4, 0.6}); OutX(p), Dim, "ocean"), {}, {}},
    {"dimshade-6", "dimshade", kDimTable, 6, "seahorse valley, ocean",
     ORBITSHADE_PRESET(Seahorses(p), Dim, "ocean"), {}, {}},

    {"dimshade-early", "dimshade-early", kDimTable, -1, "the whole set, twilight",
     ORBITSHADE_PRESET(WholeSet(p), DimEarly, "twilight"), {}, {}},
    {"dimshade-early-3", "dimshade-early", kDimTable, 3, "elephant valley, twilight",
     ORBITSHADE_PRESET(Elephants(p), DimEarly, "twilight"), {}, {}},
    {"dimshade-early-4", "dimshade-early", kDimTable, 4, "a minibrot at -0.16+1.035i, twilight",
     ORBITSHADE_PRESET(Minibrot(p), DimEarly, "twilight"), {}, {}},
    {"dimshade-early-5", "dimshade-early", kDimTable, 5,
     "Julia set of -0.8+0.156i, twilight, coloured by out_x",
     ORBITSHADE_PRESET(Julia(p, {-0.8, 0.156}); OutX(p), DimEarly, "twilight"), {}, {}},
    {"dimshade-early-6", "dimshade-early", kDimTable, 6, "Julia set of -0.4+0.6i, twilight",
     ORBITSHADE_PRESET(Julia(p, {-0.4, 0.6}), DimEarly, "twilight"), {}, {}},
  };
  return presets;
}

#undef ORBITSHADE_PRESET

// Remembers the -1 row while it keeps looking for an exact one, so it does not matter which of the
// two comes first. For trapshade, method 3 gives trapshade-3 and method 9 gives the row named
// trapshade; an unknown library gives nullptr.
const Preset *InLibrary(std::string_view library, int method) {
  const Preset *family = nullptr;
  for (const Preset &p : OwnPresets()) {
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

// Settings go on after the function, so they would win where both touch one key. Built-in presets
// have no settings and declared ones no function, so at most one of the two steps runs for them.
void Preset::Apply(RenderParameters &parameters) const {
  if (apply != nullptr)
    apply(parameters);
  if (!settings.empty())
    ApplySource(parameters, DescriptionSource{SourceKind::kQuery, origin, settings});
}

std::span<const Preset> Presets() { return OwnPresets(); }

std::vector<Preset> DeclaredPresets(const Declarations &declarations, const std::string &name,
                                    const std::string &table) {
  std::vector<Preset> presets;
  // The fields are filled by position and must follow the order in Preset. The null function makes
  // Apply use the settings alone.
  for (const DeclaredPreset &d : declarations.presets)
    presets.push_back({d.name, name, table, d.method, d.summary, nullptr, d.settings,
                       declarations.file.string()});
  return presets;
}

const Preset *PresetOfMethod(std::span<const Preset> presets, int method) {
  const Preset *every = nullptr;
  for (const Preset &p : presets) {
    if (p.method == method)
      return &p;
    if (p.method == -1 && every == nullptr)
      every = &p;
  }
  return every;
}

const Preset *FindPreset(std::string_view library, int method) { return InLibrary(library, method); }

// Plug-ins can share a table, so the first library with that table is held back until the name has
// been tried against every row. With dimshade's table and method 6, the name dimshade-early gives
// dimshade-early-6, and an unknown name gives dimshade-6.
const Preset *FindPresetForTable(std::string_view table, std::string_view name, int method) {
  const std::string *first = nullptr;
  for (const Preset &p : OwnPresets()) {
    if (table != p.table)
      continue;
    if (name == p.library)
      return InLibrary(p.library, method);
    if (first == nullptr)
      first = &p.library;
  }
  return first == nullptr ? nullptr : InLibrary(*first, method);
}

// A declarations file that lists presets replaces the built-in ones as a whole: when it has
// neither this row nor a -1 row, the result is nullptr and the table is not tried.
const Preset *FindPresetFor(const PluginEntry &plugin, int method) {
  if (plugin.declared != nullptr && !plugin.declared->presets.empty())
    return PresetOfMethod(plugin.declared->presets, method);
  return FindPresetForTable(plugin.table, plugin.name, method);
}

const Preset *FindPresetNamed(std::string_view name, const PluginEntry *plugin) {
  if (plugin != nullptr && plugin->declared != nullptr)
    for (const Preset &p : plugin->declared->presets)
      if (name == p.name)
        return &p;
  for (const Preset &p : OwnPresets())
    if (name == p.name)
      return &p;
  return nullptr;
}

std::string PresetNames(const PluginEntry *plugin) {
  std::string out;
  if (plugin != nullptr && plugin->declared != nullptr)
    for (const Preset &p : plugin->declared->presets)
      out += (out.empty() ? "" : ", ") + p.name;
  for (const Preset &p : OwnPresets())
    out += (out.empty() ? "" : ", ") + p.name;
  return out;
}

// An empty list and nullptr differ: the first says that none of these inputs is read, the second
// that nothing is known. The lists are static, so the pointer stays valid.
const std::vector<std::string_view> *InputsRead(std::string_view table, std::string_view name) {
  // trapshade's band comes from the seed and epsilon; dimshade-early scales
  // its estimate; dimshade reads only the orbit.
  static const std::vector<std::string_view> trap = {"epsilon", "seed", "seed-point"}, early = {"est-scale"},
                                             none = {};
  if (table == kTrapTable)
    return &trap;
  if (table == kDimTable)
    return name == "dimshade-early" ? &early : &none;
  return nullptr;
}

std::optional<std::vector<std::string>> InputsReadBy(const PluginEntry &plugin, int method) {
  if (plugin.declared != nullptr) {
    const Declarations &d = plugin.declared->declarations;
    // A negative method asks for the reads of the whole plug-in. A declared list that is empty
    // still counts as an answer; only a missing one falls through to the built-in knowledge.
    if (const std::vector<std::string> *reads = method < 0 ? (d.reads ? &*d.reads : nullptr) : d.ReadsOf(method))
      return *reads;
  }
  if (const std::vector<std::string_view> *reads = InputsRead(plugin.table, plugin.name))
    return std::vector<std::string>(reads->begin(), reads->end());
  return std::nullopt;
}

// A preset that sets a key to the value it already has does not count, nor do declared presets,
// since only the built-in table is walked.
bool PresetSets(std::string_view key) {
  // Every key some preset moves off its plain default, found once.
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> found;
    const RenderParameters defaults;
    for (const Preset &preset : OwnPresets()) {
      // A fresh one for each preset, so that the changes of one are not counted for the next.
      RenderParameters p;
      preset.Apply(p);
      for (const Parameter &parameter : Parameters())
        if (parameter.get(p) != parameter.get(defaults))
          found.insert(parameter.key);
    }
    return found;
  }();
  return keys.count(key) != 0;
}

} // namespace orbitshade
