// SPDX-License-Identifier: MIT
// The typed description of a render: the view, the point map, what the
// plug-in is given, how outputs become colours, and the picture format.
// Plain data; names of the choices are the parameter-file code's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "description/decimal.h"
#include "description/limits.h"
#include "description/wide_double.h"
#include "render_error.h"

namespace orbitshade {

struct PointMap {
  MapFamily family = MapFamily::kMandelbrot;
  bool julia = false; // the family's Julia form
  int power = kMinMultibrotPower; // the Multibrot's degree
  Complex julia_c{-0.8, 0.156};
  friend bool operator==(const PointMap &, const PointMap &) = default;
};

// The degree d of a map's z^d + c. The engine's map types are checked
// against it (engine/map_dispatch.h).
constexpr int DegreeOf(const PointMap &map) { return map.family == MapFamily::kMultibrot ? map.power : 2; }

// Where a picture's pixels lie in the plane. Pixel (px, py) covers
// [px, px + 1) x [py, py + 1) in picture units; its samples sit on an
// N x N grid inside it.
struct View {
  PlanePoint center{-0.6, 0.0};
  WideDouble width = 3.0; // of the plane across the picture
  int pixels_wide = 800;
  int pixels_high = 600;
  int supersample = 1; // N x N samples per pixel
  friend bool operator==(const View &, const View &) = default;
};

enum class SeedMode {
  kPixel, // each sample's own point
  kFixed, // seed_point for every orbit
};

// What the plug-in is handed in its record.
struct PluginInputs {
  int method = 1;
  double epsilon = 0.05;
  SeedMode seed = SeedMode::kPixel;
  Complex seed_point{0.0, 0.0};
  double est_scale = 1.0;
  friend bool operator==(const PluginInputs &, const PluginInputs &) = default;
};

enum class Channel { kTotal, kOutX, kOutY, kRgb };
enum class ColourScale { kLinear, kEqualize };

struct ValueRange {
  double low = 0.0;
  double high = 1.0;
  friend bool operator==(const ValueRange &, const ValueRange &) = default;
};

struct ColourSettings {
  Channel channel = Channel::kTotal;
  // A built-in name, "inline:RRGGBB,..." or the path of a .map file.
  std::string palette = "fire";
  int cycles = 1;
  ColourScale scale = ColourScale::kLinear;
  std::optional<ValueRange> range; // none: percentiles of a preview pass
  double clip_low = 1.0;
  double clip_high = 99.0;
  int preview = 256; // longer side of the preview pass
  std::uint32_t nan_colour = 0x000000; // dark: NaN is rare and should not shout
  std::uint32_t inf_colour = 0xffffff;
  friend bool operator==(const ColourSettings &, const ColourSettings &) = default;
};

// Whether one fixed range colours every piece or frame alike: it holds
// neither three channels' ranges nor the quantiles of an equalised scale.
inline bool OneRangeColours(const ColourSettings &colour) {
  return colour.channel != Channel::kRgb && colour.scale != ColourScale::kEqualize;
}

// Refuses (usage, for `key`) one fixed range for every piece or frame where
// it would not colour them alike; `asked` says what wanted it ("grow: "),
// `instead` what to do.
inline void RequireOneRangeColours(const ColourSettings &colour, const std::string &key, const std::string &asked,
                                   const std::string &instead) {
  if (!OneRangeColours(colour))
    throw RenderError(ErrorKind::kUsage, key,
                      asked + "a fixed range cannot colour {channel} rgb or {scale} equalize alike; " + instead);
}

// How orbits are computed: plain doubles, or perturbation around a reference
// orbit in arbitrary precision, which reaches views far narrower than
// doubles resolve. Auto takes plain doubles while they suffice.
enum class Perturbation { kAuto, kOn, kOff };

struct Scene {
  View view;
  PointMap map;
  int maxiter = 400;
  // {maxiter} auto: the limit is chosen from the view's own preview before
  // the render (PlanView); until then `maxiter` is not used.
  bool maxiter_auto = false;
  double bailout = 2.0; // escape radius
  PluginInputs inputs;
  ColourSettings colour;
  int depth = 8; // bits per channel of the picture: 8 or 16
  Perturbation perturbation = Perturbation::kAuto;
  // Render with plain doubles where they no longer resolve the pixels,
  // instead of refusing.
  bool allow_imprecise = false;
  friend bool operator==(const Scene &, const Scene &) = default;
};

struct Problem {
  ErrorKind kind;
  std::string key; // the parameter at fault
  std::string message;
  RenderError Error() const { return RenderError(kind, key, message); }
};

// Every problem of the description, in a fixed order; empty when it can be
// rendered.
std::vector<Problem> Validate(const Scene &scene);

// Throws the first problem, if any, as a RenderError.
void CheckValid(const Scene &scene);

} // namespace orbitshade
