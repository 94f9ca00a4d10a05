// SPDX-License-Identifier: MIT
// The limits every front end holds a render to, and the names of the point
// maps: the command line, the explorer, the parameter table and the page
// (through the server's /api/plugins) all read them here.
#pragma once

#include <cstddef>

namespace orbitshade {

// Running a render.
inline constexpr int kMaxThreads = 1024;
inline constexpr int kMaxLanes = 4; // orbits a worker runs side by side

// A picture.
inline constexpr int kMaxDimension = 1 << 17; // pixels on each side
inline constexpr int kMaxSupersample = 16;
inline constexpr int kMaxIterations = 100'000'000;
// What {maxiter} auto chooses among: limits doubling from the first, up to
// the cap (or a server's lower limit).
inline constexpr int kAutoIterationsFirst = 256;
inline constexpr int kAutoIterationsCap = 1'000'000;
inline constexpr int kMinPreview = 16, kMaxPreview = 4096; // the colour range's pass
// The explorer holds auto's limit for a screen to what the screen's orbits
// cost, as auto's probe predicts them, in this many seconds of the
// server's workers (the command line has no such bound). A worker is taken
// to run kBudgetIterationsPerSecond iterations a second, about what a core
// runs of trapshade's first method in seahorse valley: a step of the zoom
// there then stays under 10 s on 8 workers, the range and the passes
// included.
inline constexpr double kStepBudgetSeconds = 6;
inline constexpr double kBudgetIterationsPerSecond = 200e6;
inline constexpr int kMaxCycles = 1000;

// More digits than this in a coordinate are refused: no view needs them,
// and a coordinate must stay cheap to read.
inline constexpr std::size_t kMaxDecimalDigits = 10'000;
// The narrowest view is 10^this wide: a centre's kMaxDecimalDigits digits
// still place it far below the sample spacing of any picture of it.
inline constexpr int kMinViewWidthPower = -9900;

// The point maps.
enum class MapFamily { kMandelbrot, kBurningShip, kTricorn, kMultibrot };

// What a map does to z before raising it to its degree: nothing, fold both
// parts to their absolute values (the Burning Ship), or conjugate (the
// Tricorn).
enum class MapTwist { kNone, kFold, kConjugate };
constexpr MapTwist TwistOf(MapFamily family) {
  switch (family) {
  case MapFamily::kBurningShip:
    return MapTwist::kFold;
  case MapFamily::kTricorn:
    return MapTwist::kConjugate;
  default:
    return MapTwist::kNone;
  }
}

// Degrees of the Multibrot's z^d + c.
inline constexpr int kMinMultibrotPower = 3, kMaxMultibrotPower = 8;

struct NamedMap {
  const char *name;
  MapFamily family;
  // The Julia form: iterate from the point with c fixed, instead of from 0
  // with c the point.
  bool julia;
  // Whether its map types have a perturbation formula, which views below
  // what doubles resolve need: what a description may ask for. The engine
  // checks it against the formulas (engine/map_dispatch.h).
  bool perturbable;
};

inline constexpr NamedMap kMapNames[] = {
    {"mandelbrot", MapFamily::kMandelbrot, false, true},
    {"julia", MapFamily::kMandelbrot, true, true},
    {"burning-ship", MapFamily::kBurningShip, false, true},
    {"burning-ship-julia", MapFamily::kBurningShip, true, true},
    {"tricorn", MapFamily::kTricorn, false, true},
    {"tricorn-julia", MapFamily::kTricorn, true, true},
    {"multibrot", MapFamily::kMultibrot, false, true},
    {"multibrot-julia", MapFamily::kMultibrot, true, true},
};

// The name of a map family in its form.
constexpr const char *NameOfMap(MapFamily family, bool julia) {
  for (const NamedMap &m : kMapNames)
    if (m.family == family && m.julia == julia)
      return m.name;
  return "?";
}

} // namespace orbitshade
