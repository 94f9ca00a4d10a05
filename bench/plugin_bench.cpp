// SPDX-License-Identifier: MIT
// Micro-benchmarks of every step and finish routine of the three plug-ins,
// called through their exports as a host calls them.
//
//   step/<library>/<row>          one step per iteration, over render orbits
//   finish/<library>/<row>/<n>    one finish over an orbit of n samples;
//                                 items are samples, so the time per item
//                                 shows whether the cost grows linearly
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace orbitshade::bench {
namespace {

using testing::kAllPlugins;
using testing::PluginKind;
using testing::SharedPlugin;

const std::vector<OrbitPoint> &Points() {
  static const std::vector<OrbitPoint> points = RenderOrbits();
  return points;
}

void BM_Step(benchmark::State &run, const PluginKind *kind, int row) {
  const std::vector<OrbitPoint> &points = Points();
  BenchRecord b(*kind, row, 256);
  // The share of steps that score a hit, counted before timing.
  // Rows 1 to 7 write out_z on a hit only; row 8 clears its outputs on a
  // miss.
  std::size_t hits = 0;
  for (const OrbitPoint &p : points) {
    b.state.out_z = -1.0;
    b.Step(p.x, p.y, p.iteration);
    hits += row == 8 ? (b.state.out_x != 0.0 || b.state.out_y != 0.0) : b.state.out_z != -1.0;
  }
  std::size_t i = 0;
  for (auto _ : run) {
    const OrbitPoint &p = points[i];
    b.Step(p.x, p.y, p.iteration);
    if (++i == points.size())
      i = 0;
  }
  benchmark::DoNotOptimize(b.state);
  run.SetItemsProcessed(run.iterations());
  if (kind->own_slot == &OrbitState::finish_a)
    run.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(points.size());
}

void BM_Finish(benchmark::State &run, const PluginKind *kind, int row, int32_t n) {
  const std::vector<OrbitPoint> &points = Points();
  BenchRecord b(*kind, row, static_cast<std::size_t>(n) + 1);
  for (int32_t k = 0; k < n; ++k) {
    OrbitPoint p = points[static_cast<std::size_t>(k) % points.size()];
    p.iteration = k;
    b.Step(p.x, p.y, p.iteration);
  }
  // The dimension estimate works in place: every finish starts from the
  // orbit's sums. The trap finish reads only the histories.
  const OrbitState orbit = b.state;
  for (auto _ : run) {
    std::memcpy(&b.state, &orbit, sizeof orbit);
    b.Finish(n);
    benchmark::DoNotOptimize(b.state.total);
  }
  run.SetItemsProcessed(run.iterations() * n);
}

int Register() {
  for (const PluginKind &kind : kAllPlugins) {
    const int total = SharedPlugin(kind).total();
    for (int row = 0; row < total; ++row) {
      const std::string id = std::string(kind.name) + "/" + std::to_string(row);
      benchmark::RegisterBenchmark(("step/" + id).c_str(), BM_Step, &kind, row);
      for (int32_t n : {10, 1000, 100000})
        benchmark::RegisterBenchmark(("finish/" + id + "/" + std::to_string(n)).c_str(), BM_Finish,
                                     &kind, row, n);
    }
  }
  return 0;
}

const int registered = Register();

} // namespace
} // namespace orbitshade::bench

BENCHMARK_MAIN();
