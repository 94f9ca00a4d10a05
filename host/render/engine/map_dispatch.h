// SPDX-License-Identifier: MIT
// From the map a description names to the map type an orbit loop is
// compiled for, so that each loop has its map's arithmetic inlined.
#pragma once

#include "description/scene.h"
#include "engine/point_maps.h"
#include "render_error.h"

namespace orbitshade {

// Whether `Map` is the map the description names: its family, and for a
// Multibrot its degree.
template <class Map> constexpr bool Names(const PointMap &map) {
  return Map::kFamily == map.family && (map.family != MapFamily::kMultibrot || Map::kDegree == map.power);
}

template <typename Fn, class First, class... Rest>
auto WithMapOf(maps::MapList<First, Rest...>, const PointMap &map, Fn &&fn) -> decltype(fn(First{})) {
  if (Names<First>(map))
    return fn(First{});
  if constexpr (sizeof...(Rest) > 0)
    return WithMapOf(maps::MapList<Rest...>{}, map, fn);
  else
    throw RenderError(ErrorKind::kBadValue, "power", "is not a Multibrot degree");
}

template <class... Maps> constexpr bool EveryFamilyHasAMap(maps::MapList<Maps...>) {
  for (const NamedMap &m : kMapNames)
    if (!((Maps::kFamily == m.family) || ...))
      return false;
  return true;
}
static_assert(EveryFamilyHasAMap(maps::AllMaps{}), "a map name without a map type");

// Calls fn with a value of the map type the description names, so that the
// orbit loop is compiled once per map with its arithmetic inlined.
template <typename Fn> decltype(auto) WithMap(const PointMap &map, Fn &&fn) {
  return WithMapOf(maps::AllMaps{}, map, fn);
}

// The degree the description gives a map is its map type's.
template <class... Maps> constexpr bool DegreesAsNamed(maps::MapList<Maps...>) {
  return ((DegreeOf(PointMap{Maps::kFamily, false, Maps::kDegree}) == Maps::kDegree) && ...);
}
static_assert(DegreesAsNamed(maps::AllMaps{}), "a map type's degree disagrees with the description's");

// Maps with a perturbation formula.
template <class Map>
concept Perturbable = requires(double &d) { Map::Perturb(d, d, 0.0, 0.0, 0.0, 0.0); };

// What the map names say of perturbation is what the map types have.
template <class... Maps> constexpr bool PerturbableAsNamed(maps::MapList<Maps...>) {
  for (const NamedMap &m : kMapNames)
    if (!(((Maps::kFamily != m.family) || Perturbable<Maps> == m.perturbable) && ...))
      return false;
  return true;
}
static_assert(PerturbableAsNamed(maps::AllMaps{}), "a map name's perturbable flag disagrees with its map type");

} // namespace orbitshade
