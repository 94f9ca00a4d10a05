// SPDX-License-Identifier: MIT
// What the benchmarks share: orbit points as a render meets them, and a
// record bound to one method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "method_binding.h"
#include "plugins.h"
#include "engine/point_maps.h"

namespace orbitshade::bench {

struct OrbitPoint {
  double x;
  double y;
  int32_t iteration; // within its orbit, from 0
};

// The orbits of a grid of pixels over the default view, escaping and bounded
// ones mixed.
inline std::vector<OrbitPoint> RenderOrbits(int columns = 64, int rows = 48, int maxiter = 200) {
  std::vector<OrbitPoint> points;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      const double cx = -0.6 + (i + 0.5 - columns / 2.0) * (3.0 / columns);
      const double cy = (j + 0.5 - rows / 2.0) * (3.0 / columns);
      double zx = 0, zy = 0;
      for (int32_t n = 0; n < maxiter; ++n) {
        maps::Quadratic::Iterate(zx, zy, cx, cy);
        points.push_back({zx, zy, n});
        if (maps::Escaped(zx, zy, 64.0))
          break;
      }
    }
  }
  return points;
}

// A record bound to one method and begun, with history arrays of `capacity`
// entries and a trap band around the radius 0.5.
struct BenchRecord {
  OrbitState state{};
  std::vector<double> history;
  const MethodEntry &method;
  FinishSlot finish = nullptr;

  BenchRecord(const testing::PluginKind &k, int row, std::size_t capacity)
      : history(4 * capacity), method(testing::SharedPlugin(k).method(row)) {
    state.hist_a = history.data();
    state.hist_b = history.data() + capacity;
    state.hist_c = history.data() + 2 * capacity;
    state.hist_d = history.data() + 3 * capacity;
    state.seed_x = 0.3;
    state.seed_y = 0.4;
    state.epsilon = 0.05;
    state.est_scale = 1.0;
    finish = BindMethod(method, state);
    method.begin(&state);
  }
  void Step(double x, double y, int32_t iteration) {
    state.x = x;
    state.y = y;
    state.iteration = iteration;
    method.step(&state);
  }
  void Finish(int32_t n) {
    state.iteration = n;
    (state.*finish)(&state);
  }
};

} // namespace orbitshade::bench
