// SPDX-License-Identifier: MIT
// Orbit points for the benchmarks: the orbits of a grid of pixels over the
// default view, escaping and bounded ones mixed as a render meets them.
#pragma once

#include <cstdint>
#include <vector>

namespace orbitshade::bench {

struct OrbitPoint {
  double x;
  double y;
  int32_t iteration; // within its orbit, from 0
};

inline std::vector<OrbitPoint> RenderOrbits(int columns = 64, int rows = 48, int maxiter = 200) {
  std::vector<OrbitPoint> points;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      const double cx = -0.6 + (i + 0.5 - columns / 2.0) * (3.0 / columns);
      const double cy = (j + 0.5 - rows / 2.0) * (3.0 / columns);
      double zx = 0, zy = 0;
      for (int32_t n = 0; n < maxiter; ++n) {
        const double x = zx * zx - zy * zy + cx;
        zy = 2.0 * zx * zy + cy;
        zx = x;
        points.push_back({zx, zy, n});
        if (zx * zx + zy * zy > 64.0)
          break;
      }
    }
  }
  return points;
}

} // namespace orbitshade::bench
