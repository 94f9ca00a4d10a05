// SPDX-License-Identifier: MIT
// The orbit loops of the render library, and the reference orbit of deep
// views.
//
//   loop/<plug-in>/<method>/lanes:<n>   one job of 64 x 48 pixels on one
//       worker with n lanes (1, and the default), a view both loops resolve,
//       by the plain and the perturbed loop in turn: plain_ns and
//       perturbed_ns are each one's time per iteration, plug-in step
//       included, and ratio is perturbed over plain
//   reference/<width>/<maxiter>   the MPFR reference orbit alone,
//       of a point that never escapes
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "deep_views.h"
#include "engine/engine_pool.h"
#include "plugins.h"
#include "deep/reference_orbit.h"
#include "output/sinks.h"

namespace orbitshade {
namespace {

using testing::kMisiurewiczIm;
using testing::kMisiurewiczRe;

Scene View(double width, int maxiter) {
  return testing::DeepScene(kMisiurewiczRe, kMisiurewiczIm, width, maxiter, 64, 48);
}

// Both loops over the same view, alternately in each round, so that they
// meet the same state of the machine; each one's time per iteration, and
// the ratio the perturbed loop's goal is stated in.
void BM_Loops(benchmark::State &run, const char *plugin, int method, int lanes) {
  // The view bench/compare_builds.py times: long orbits, escaping and bounded.
  Scene scene = View(0.6, 3000);
  scene.view.center = {-0.75, 0.05};
  scene.inputs.method = method;
  Scene perturbed = scene;
  scene.perturbation = Perturbation::kOff;
  perturbed.perturbation = Perturbation::kOn;
  EnginePool pool(1, lanes);
  const PixelRect rect{0, 0, 64, 48};
  // Computed once, as a picture's preview and render share it: the pair
  // times the loops alone.
  const auto reference = ComputeReferenceOrbit(perturbed);
  const RenderJob jobs[2] = {
      {testing::PluginPath(plugin), &scene, rect, PixelFormat::kOutputs},
      {testing::PluginPath(plugin), &perturbed, rect, PixelFormat::kOutputs, nullptr,
       reference.get()}};
  double seconds[2] = {0, 0};
  std::uint64_t iterations[2] = {0, 0};
  for (auto _ : run) {
    for (int k = 0; k < 2; ++k) {
      MemorySink sink(PixelFormat::kOutputs, 64, 48);
      const auto start = std::chrono::steady_clock::now();
      iterations[k] += pool.Run(jobs[k], sink).iterations;
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double plain_ns = 1e9 * seconds[0] / static_cast<double>(iterations[0]);
  const double perturbed_ns = 1e9 * seconds[1] / static_cast<double>(iterations[1]);
  run.counters["plain_ns"] = plain_ns;
  run.counters["perturbed_ns"] = perturbed_ns;
  run.counters["ratio"] = perturbed_ns / plain_ns;
  run.SetItemsProcessed(static_cast<std::int64_t>(iterations[0] + iterations[1]));
}

void BM_Reference(benchmark::State &run, double width, int maxiter) {
  // Inside the main cardioid: the orbit never escapes and runs to maxiter.
  Scene scene = View(width, maxiter);
  scene.view.center.re = *Decimal::Parse(std::string("-0.1") + (kMisiurewiczRe + 3));
  scene.view.center.im = *Decimal::Parse(std::string("0.1") + (kMisiurewiczIm + 2));
  int bits = 0;
  for (auto _ : run)
    bits = ComputeReferenceOrbit(scene)->precision_bits;
  run.SetItemsProcessed(run.iterations() * maxiter);
  run.counters["bits"] = bits;
}

const int registered = [] {
  for (const auto &[plugin, method] :
       {std::pair{"dimshade-early", 0}, std::pair{"trapshade", 1}, std::pair{"dimshade", 2}}) {
    for (const int lanes : {1, EnginePool::LanesFor(0)}) {
      const std::string label = std::string("loop/") + plugin + "/" + std::to_string(method) +
                                "/lanes:" + std::to_string(lanes);
      benchmark::RegisterBenchmark(label.c_str(), BM_Loops, plugin, method, lanes)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime(); // the worker thread does the work
    }
  }
  for (const auto &[width, maxiter] :
       {std::pair{1e-45, 20000}, std::pair{1e-150, 20000}, std::pair{1e-300, 100000}}) {
    char label[64];
    std::snprintf(label, sizeof label, "reference/%g/%d", width, maxiter);
    benchmark::RegisterBenchmark(label, BM_Reference, width, maxiter)->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

} // namespace
} // namespace orbitshade

BENCHMARK_MAIN();
