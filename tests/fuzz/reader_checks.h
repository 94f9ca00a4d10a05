// SPDX-License-Identifier: MIT
// What the reader targets check beyond "no crash": a reader either refuses
// its input with a RenderError or returns a description that validates and
// survives printing and reading back; and no input makes it hold more heap
// than the bound it promises.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "description/palette.h"
#include "description/parameter_file.h"
#include "description/parameters.h"
#include "session/plugin_catalog.h"
#include "render_error.h"

namespace orbitshade::fuzz {

[[noreturn]] inline void Failure(const char *what, const std::string &detail) {
  std::fprintf(stderr, "reader property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Live heap bytes, and their peak since the last Reset. libFuzzer's own
// -malloc_limit_mb sees single allocations only; many small ones held at
// once (one per chunk or per line) are what a reader must also bound.
class HeapMeter {
public:
  static void Install() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    (void)installed;
  }
  static void Reset() { peak_ = live_.load(); start_ = live_.load(); }
  static std::size_t PeakGrowth() { return peak_ - start_; }

private:
  static void OnMalloc(const volatile void *, std::size_t size) {
    const std::size_t now = live_ += size;
    if (now > peak_)
      peak_ = now;
  }
  static void OnFree(const volatile void *p) { live_ -= __sanitizer_get_allocated_size(p); }
  static inline std::atomic<std::size_t> live_{0};
  static inline std::size_t peak_ = 0;
  static inline std::size_t start_ = 0;
};

inline void CheckHeap(std::size_t bound, const char *reader) {
  if (HeapMeter::PeakGrowth() > bound)
    Failure("heap bound exceeded",
            std::string(reader) + " held " + std::to_string(HeapMeter::PeakGrowth()) +
                " bytes at once; its bound is " + std::to_string(bound));
}

// Canonical equality of two descriptions: a parameter the text leaves out
// because it does not matter for this description (its `relevant` says so,
// like the Multibrot degree for the other maps) compares equal whatever it
// holds. Everything else must match exactly.
inline bool SameDescription(const RenderParameters &a, RenderParameters b) {
  for (const Parameter &parameter : Parameters())
    if (parameter.relevant != nullptr && !parameter.relevant(a)) {
      const std::vector<std::string> values = parameter.get(a);
      if (!values.empty())
        parameter.set(b, values);
    }
  return a == b;
}

// Whether two readers made the same description of one text. A NaN, which
// the readers pass on for validation to refuse, equals nothing, not even
// itself: one read in the same place on both sides counts as the same.
inline bool SameReading(RenderParameters a, RenderParameters b) {
  auto settle = [](double &x, double &y) {
    if (std::isnan(x) && std::isnan(y))
      x = y = 0;
  };
  Scene &s = a.scene, &t = b.scene;
  settle(s.map.julia_c.re, t.map.julia_c.re);
  settle(s.map.julia_c.im, t.map.julia_c.im);
  if (std::isnan(s.view.width.mantissa()) && std::isnan(t.view.width.mantissa()))
    s.view.width = t.view.width = 0.0;
  settle(s.bailout, t.bailout);
  settle(s.inputs.epsilon, t.inputs.epsilon);
  settle(s.inputs.seed_point.re, t.inputs.seed_point.re);
  settle(s.inputs.seed_point.im, t.inputs.seed_point.im);
  settle(s.inputs.est_scale, t.inputs.est_scale);
  settle(s.colour.clip_low, t.colour.clip_low);
  settle(s.colour.clip_high, t.colour.clip_high);
  if (s.colour.range && t.colour.range) {
    settle(s.colour.range->low, t.colour.range->low);
    settle(s.colour.range->high, t.colour.range->high);
  }
  return a == b;
}

// The palette a description names, if it is one a picture may carry (a
// built-in or inline one), must load or be refused as a bad input file.
inline void CheckCarriedPalette(const std::string &palette) {
  if (Palette::IsFile(palette))
    return;
  try {
    const Palette loaded = Palette::FromOption(palette);
    if (loaded.size() < 2)
      Failure("a palette with fewer than two entries", palette);
  } catch (const RenderError &e) {
    if (e.kind() != ErrorKind::kBadInputFile)
      Failure("a carried palette refused with the wrong kind", palette + "\n" + e.what());
  }
}

// `read` is what the reader produced from `text`; reads the text it prints
// back the same way and compares. Printing inlines a palette file, which
// the palette target covers; here a file name is left as it was read.
inline void CheckRoundTrip(const RenderParameters &start, const RenderParameters &read,
                           bool picture, std::string_view text) {
  const std::vector<Problem> problems = Validate(read.scene);
  if (!problems.empty())
    return; // a reader may hand on an invalid description: the caller validates it
  CheckCarriedPalette(read.scene.colour.palette);
  RenderParameters printable = read;
  const std::string &palette = read.scene.colour.palette;
  const bool palette_file = Palette::IsFile(palette);
  if (palette_file)
    printable.scene.colour.palette = "fire";
  std::string printed;
  try {
    printed = ParametersText(printable, picture);
  } catch (const RenderError &e) {
    Failure("a valid description does not print", std::string(text) + "\n" + e.what());
  }
  RenderParameters again = start;
  try {
    ApplyParameterText(again, printed, picture, nullptr);
  } catch (const RenderError &e) {
    Failure("printed text does not read back", std::string(text) + "\n---\n" + printed + "\n" + e.what());
  }
  if (palette_file)
    again.scene.colour.palette = palette;
  // A picture records its plug-in by name only.
  RenderParameters expected = read;
  if (picture && !expected.plugin.empty())
    expected.plugin = PluginName(expected.plugin);
  if (!SameDescription(expected, again)) {
    // Printed as it was printed above: a palette file may not read.
    RenderParameters shown = again;
    if (palette_file)
      shown.scene.colour.palette = "fire";
    Failure("printed text reads back as another description",
            std::string(text) + "\n---\n" + printed + "\n---\n" + ParametersText(shown, picture));
  }
  if (!Validate(again.scene).empty())
    Failure("printed text reads back as an invalid description", printed);
}

// A picture names its plug-in only by a bare name, never by a path; it
// never sets the output or the running settings, nor names a palette file.
inline void CheckPictureRule(const RenderParameters &start, const RenderParameters &read,
                             std::string_view text) {
  if (read.plugin != start.plugin && !IsBarePluginName(read.plugin))
    Failure("a picture named its plug-in by a path", std::string(text) + "\n" + read.plugin);
  if (!(read.run == start.run))
    Failure("a picture set a running setting", std::string(text));
  const std::string &palette = read.scene.colour.palette;
  if (palette != start.scene.colour.palette && Palette::IsFile(palette))
    Failure("a picture named a palette file", std::string(text));
}

// Reads `text` as a parameter file or a picture's text does, and checks the
// result. A refusal must be a RenderError of an input kind.
inline void CheckParameterText(std::string_view text, bool picture) {
  RenderParameters start;
  // Settings a picture must leave alone, different from the defaults so a
  // change shows.
  start.plugin = "/fuzz/kept.so";
  start.run.output = "kept.png";
  start.run.threads = 3;
  RenderParameters read = start;
  try {
    ApplyParameterText(read, text, picture, nullptr);
  } catch (const RenderError &e) {
    if (e.kind() != ErrorKind::kBadInputFile && e.kind() != ErrorKind::kBadValue)
      Failure("parameter text refused with the wrong kind", std::string(text) + "\n" + e.what());
    return;
  }
  if (picture)
    CheckPictureRule(start, read, text);
  CheckRoundTrip(start, read, picture, text);
}

} // namespace orbitshade::fuzz
