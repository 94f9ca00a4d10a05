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

#include "bench_support.h"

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
  const std::vector<bench::OrbitPoint> points = bench::RenderOrbits();
  bench::BenchRecord record(*kind, row, static_cast<std::size_t>(steps) + 1);

  CALLGRIND_START_INSTRUMENTATION;
  for (int32_t i = 0; i < steps; ++i) {
    const bench::OrbitPoint &p = points[static_cast<std::size_t>(i) % points.size()];
    record.Step(p.x, p.y, i);
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT("steps");

  CALLGRIND_START_INSTRUMENTATION;
  record.Finish(steps);
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT("finish");
  std::printf("%s row %d: total %.17g\n", name.c_str(), row, record.state.total);
  return 0;
}
