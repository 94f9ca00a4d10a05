// SPDX-License-Identifier: MIT
// Which of {maxiter} auto's probe orbits are inside the set: those drawn
// into an attracting cycle. No limit changes their colour, so the share of
// orbits at a limit is taken without them. Recognised in the probe alone:
// renders still run every orbit to its limit.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "deep/reference_orbit.h"
#include "description/scene.h"
#include "pixels/pixel_rect.h"

namespace orbitshade {

// An orbit is recognised once it comes back close to a point it passed
// (closer than kInsideReturn of the smallest |z| on the way, so that the
// map's derivative changes little that near) while the map from that point
// to here contracts by at least kInsideContraction: then a cycle nearby
// draws it in. Points are taken as the plug-in is handed them. The
// Mandelbrot set's two largest components are known by their equations.
inline constexpr double kInsideReturn = 0x1p-30;
inline constexpr double kInsideContraction = 0.5;

class InsideProbe {
public:
  // The samples of `rect` of `scene`, one a pixel, by the loop `path`
  // names. Views with wide differences watch no orbit.
  InsideProbe(const Scene &scene, const PixelRect &rect, const PathChoice &path);

  // How many of the orbits are recognised within `limit` iterations, run
  // beside `reference` when the path is perturbed (its points the same,
  // bit for bit, as every longer one's). Throws RenderError: cancelled.
  std::uint64_t Inside(int limit, const ReferenceOrbit *reference, const std::stop_token &stop);

private:
  enum class Fate : std::uint8_t { kUnknown, kEscaped, kInside };

  Scene scene_;
  PixelRect rect_;
  bool perturbed_ = false, wide_ = false;
  std::vector<Fate> fates_;
  std::vector<int> tried_; // the period each orbit's cycle was last sought with
  std::uint64_t inside_ = 0;
  int run_to_ = 0; // the limit the unknown orbits have run to
};

} // namespace orbitshade
