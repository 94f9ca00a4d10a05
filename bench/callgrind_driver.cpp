// SPDX-License-Identifier: MIT
// One fixed orbit through one method, for instruction counts:
//
//   valgrind --tool=callgrind --instr-atstart=no callgrind_driver LIBRARY ROW STEPS
//
// Only the steps and the finish are instrumented, each dumped on its own
// ("steps", "finish"), so the counts do not depend on loading or set-up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include "bench_orbits.h"
#include "plugins.h"

int main(int argc, char **argv) {
  using namespace orbitshade;
  using namespace orbitshade::testing;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIBRARY ROW STEPS\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const int row = std::atoi(argv[2]);
  const int32_t steps = std::atoi(argv[3]);
  const PluginKind *kind = nullptr;
  for (const PluginKind &s : kAllPlugins)
    if (name == s.name)
      kind = &s;
  if (kind == nullptr || steps < 1)
    return 2;
  const PluginLibrary &plugin = SharedPlugin(*kind);
  const MethodEntry &method = plugin.method(row);

  const std::vector<bench::OrbitPoint> points = bench::RenderOrbits();
  std::vector<double> history(4 * (static_cast<std::size_t>(steps) + 1));
  OrbitState state{};
  state.hist_a = history.data();
  state.hist_b = state.hist_a + steps + 1;
  state.hist_c = state.hist_b + steps + 1;
  state.hist_d = state.hist_c + steps + 1;
  state.seed_x = 0.3;
  state.seed_y = 0.4;
  state.epsilon = 0.05;
  state.est_scale = 1.0;
  method.bind(&state);
  method.begin(&state);

  CALLGRIND_START_INSTRUMENTATION;
  for (int32_t i = 0; i < steps; ++i) {
    const bench::OrbitPoint &p = points[static_cast<std::size_t>(i) % points.size()];
    state.x = p.x;
    state.y = p.y;
    state.iteration = i;
    method.step(&state);
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT("steps");

  state.iteration = steps;
  CALLGRIND_START_INSTRUMENTATION;
  (state.*kind->own_slot)(&state);
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT("finish");
  std::printf("%s row %d: total %.17g\n", name.c_str(), row, state.total);
  return 0;
}
