// SPDX-License-Identifier: MIT
// From the map a description names to the map type an orbit loop is
// compiled for, so that each loop has its map's arithmetic inlined.
#pragma once

#include "description/scene.h"
#include "engine/point_maps.h"
#include "render_error.h"

namespace orbitshade {

// The Multibrot of the degree `power`, from D up.
template <int D, typename Fn> auto WithMultibrot(int power, Fn &&fn) -> decltype(fn(maps::Quadratic{})) {
  if constexpr (D > kMaxMultibrotPower)
    throw RenderError(ErrorKind::kBadValue, "power", "is not a Multibrot degree");
  else
    return power == D ? fn(maps::Multibrot<D>{}) : WithMultibrot<D + 1>(power, fn);
}

// Calls fn with a value of the map type the description names, so that the
// orbit loop is compiled once per map with its arithmetic inlined.
template <typename Fn> decltype(auto) WithMap(const PointMap &map, Fn &&fn) {
  switch (map.family) {
  case MapFamily::kMandelbrot:
    break;
  case MapFamily::kBurningShip:
    return fn(maps::BurningShip{});
  case MapFamily::kTricorn:
    return fn(maps::Tricorn{});
  case MapFamily::kMultibrot:
    return WithMultibrot<kMinMultibrotPower>(map.power, fn);
  }
  return fn(maps::Quadratic{});
}

// Maps with a perturbation formula.
template <class Map>
concept Perturbable = requires(double &d) { Map::Perturb(d, d, 0.0, 0.0, 0.0, 0.0); };

} // namespace orbitshade
