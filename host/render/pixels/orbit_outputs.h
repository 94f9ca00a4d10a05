// SPDX-License-Identifier: MIT
// What a plug-in leaves for one orbit, as the engine hands it on.
#pragma once

namespace orbitshade {

struct OrbitOutputs {
  double out_x;
  double out_y;
  double total;
};

} // namespace orbitshade
