// SPDX-License-Identifier: MIT
// Which orbit loop a description's view runs: plain doubles while they
// resolve its samples, else the perturbed loop where the map has one, else
// a refusal at the precision limit unless imprecise pictures are allowed.
#pragma once

#include <optional>

#include "description/scene.h"

namespace orbitshade {

enum class OrbitPath { kPlain, kPerturbed };

struct PathChoice {
  OrbitPath path = OrbitPath::kPlain;
  bool imprecise = false;         // plain doubles beyond their reach, as allowed
  std::optional<Problem> refusal; // the precision-limit refusal (kImprecise), if any
};

// Whether a map has a perturbation formula.
bool HasPerturbation(const PointMap &map);

// Which loop a valid description runs, or why it cannot be rendered.
PathChoice ChooseOrbitPath(const Scene &scene);

} // namespace orbitshade
