// SPDX-License-Identifier: MIT
// The orbit loops of the render library, and the reference orbit of deep
// views.
//
//   loop/<plug-in>/<method>/lanes:<n>   one job of 64 x 48 pixels on one
//       worker with n lanes (1, and the default), a view every loop
//       resolves, by the plain loop, the perturbed one and the perturbed one
//       with wide differences in turn: plain_ns, perturbed_ns and wide_ns
//       are each one's time per iteration, plug-in step included, ratio is
//       perturbed over plain and wide_ratio wide over perturbed
//   builds/<plug-in>/<method>   the plain and the perturbed lane loops'
//       SSE2 and AVX2 builds in turn, on BM_Loops' view at the default
//       lanes: sse2_ns and avx2_ns per iteration of the plain loop,
//       perturbed_sse2_ns and perturbed_avx2_ns of the perturbed one, and
//       each loop's ratio, AVX2 over SSE2 (the plug-in's own build is the
//       one the process chose, for both)
//   wide/<plug-in>/<method>/<width>   the loop with wide differences alone,
//       on a view that needs them, one worker at the default lanes
//   maps/<plug-in>/<method>/<map>   the Burning Ship's or the Tricorn's
//       perturbed loops against the Mandelbrot set's (BM_Maps)
//   reference/<width>/<maxiter>   the MPFR reference orbit alone,
//       of a point that never escapes
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "deep_views.h"
#include "engine/engine_pool.h"
#include "plugins.h"
#include "deep/reference_orbit.h"
#include "pixels/row_sink.h"

namespace orbitshade {
namespace {

using testing::kMisiurewiczIm;
using testing::kMisiurewiczRe;

Scene View(WideDouble width, int maxiter) {
  return testing::DeepScene(kMisiurewiczRe, kMisiurewiczIm, width, maxiter, 64, 48);
}

// The loops over the same view, alternately in each round, so that they
// meet the same state of the machine; each one's time per iteration, and
// the ratios the perturbed loops' goals are stated in.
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
  // Computed once, as a picture's preview and render share it: the rounds
  // time the loops alone.
  const auto reference = ComputeReferenceOrbit(perturbed);
  RenderJob jobs[3] = {
      {testing::PluginPath(plugin), &scene, rect, PixelFormat::kOutputs},
      {testing::PluginPath(plugin), &perturbed, rect, PixelFormat::kOutputs, nullptr,
       reference.get()},
      {testing::PluginPath(plugin), &perturbed, rect, PixelFormat::kOutputs, nullptr,
       reference.get()}};
  jobs[2].wide_differences = true;
  double seconds[3] = {0, 0, 0};
  std::uint64_t iterations[3] = {0, 0, 0};
  for (auto _ : run) {
    for (int k = 0; k < 3; ++k) {
      MemorySink sink(PixelFormat::kOutputs, 64, 48);
      const auto start = std::chrono::steady_clock::now();
      iterations[k] += pool.Run(jobs[k], sink).iterations;
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double plain_ns = 1e9 * seconds[0] / static_cast<double>(iterations[0]);
  const double perturbed_ns = 1e9 * seconds[1] / static_cast<double>(iterations[1]);
  const double wide_ns = 1e9 * seconds[2] / static_cast<double>(iterations[2]);
  run.counters["plain_ns"] = plain_ns;
  run.counters["perturbed_ns"] = perturbed_ns;
  run.counters["wide_ns"] = wide_ns;
  run.counters["ratio"] = perturbed_ns / plain_ns;
  run.counters["wide_ratio"] = wide_ns / perturbed_ns;
  run.SetItemsProcessed(static_cast<std::int64_t>(iterations[0] + iterations[1] + iterations[2]));
}

// The lane loops' two builds on BM_Loops' view, alternately in each round.
void BM_Builds(benchmark::State &run, const char *plugin, int method) {
  Scene scene = View(0.6, 3000);
  scene.view.center = {-0.75, 0.05};
  scene.inputs.method = method;
  Scene perturbed = scene;
  scene.perturbation = Perturbation::kOff;
  perturbed.perturbation = Perturbation::kOn;
  EnginePool pool(1);
  const PixelRect rect{0, 0, 64, 48};
  const auto reference = ComputeReferenceOrbit(perturbed);
  RenderJob jobs[4] = {
      {testing::PluginPath(plugin), &scene, rect, PixelFormat::kOutputs},
      {testing::PluginPath(plugin), &scene, rect, PixelFormat::kOutputs},
      {testing::PluginPath(plugin), &perturbed, rect, PixelFormat::kOutputs, nullptr,
       reference.get()},
      {testing::PluginPath(plugin), &perturbed, rect, PixelFormat::kOutputs, nullptr,
       reference.get()}};
  jobs[0].loops = jobs[2].loops = LoopBuild::kSse2;
  jobs[1].loops = jobs[3].loops = LoopBuild::kAvx2;
  double seconds[4] = {0, 0, 0, 0};
  std::uint64_t iterations[4] = {0, 0, 0, 0};
  for (auto _ : run) {
    for (int k = 0; k < 4; ++k) {
      MemorySink sink(PixelFormat::kOutputs, 64, 48);
      const auto start = std::chrono::steady_clock::now();
      iterations[k] += pool.Run(jobs[k], sink).iterations;
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  double ns[4];
  for (int k = 0; k < 4; ++k)
    ns[k] = 1e9 * seconds[k] / static_cast<double>(iterations[k]);
  run.counters["sse2_ns"] = ns[0];
  run.counters["avx2_ns"] = ns[1];
  run.counters["ratio"] = ns[1] / ns[0];
  run.counters["perturbed_sse2_ns"] = ns[2];
  run.counters["perturbed_avx2_ns"] = ns[3];
  run.counters["perturbed_ratio"] = ns[3] / ns[2];
}

// The loop with wide differences where nothing else reaches: around c = i,
// whose arms last at every depth, with the iterations that takes.
void BM_Wide(benchmark::State &run, const char *plugin, int method, const char *width) {
  const WideDouble w = *WideDouble::Parse(width);
  Scene scene = testing::DeepScene("0", "1", w, static_cast<int>(-w.Log10() * 3 + 1000), 64, 48);
  scene.inputs.method = method;
  EnginePool pool(1);
  const auto reference = ComputeReferenceOrbit(scene);
  const RenderJob job{testing::PluginPath(plugin), &scene, {0, 0, 64, 48}, PixelFormat::kOutputs,
                      nullptr, reference.get()};
  double seconds = 0;
  std::uint64_t iterations = 0;
  for (auto _ : run) {
    MemorySink sink(PixelFormat::kOutputs, 64, 48);
    const auto start = std::chrono::steady_clock::now();
    iterations += pool.Run(job, sink).iterations;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  run.counters["wide_ns"] = 1e9 * seconds / static_cast<double>(iterations);
  run.SetItemsProcessed(static_cast<std::int64_t>(iterations));
}

// The perturbed loops of the Burning Ship or the Tricorn (with plain and
// with wide differences) against the Mandelbrot set's, alternately in each
// round, at the default lanes, on one view inside all three sets, where
// every orbit runs to maxiter: what an iteration costs, without the
// orbits' starts and finishes, whose share would differ with the maps'
// pictures. map_ns and mandelbrot_ns per iteration, plug-in step
// included; ratio the first over the second, and wide_ratio the same for
// the loops with wide differences.
void BM_Maps(benchmark::State &run, const char *plugin, int method, MapFamily family) {
  Scene mandelbrot = View(0.05, 3000);
  mandelbrot.view.center = {-0.1, -0.05};
  mandelbrot.inputs.method = method;
  mandelbrot.perturbation = Perturbation::kOn;
  Scene other = mandelbrot;
  other.map.family = family;
  EnginePool pool(1);
  const PixelRect rect{0, 0, 64, 48};
  const auto mandelbrot_reference = ComputeReferenceOrbit(mandelbrot);
  const auto other_reference = ComputeReferenceOrbit(other);
  RenderJob jobs[4] = {
      {testing::PluginPath(plugin), &mandelbrot, rect, PixelFormat::kOutputs, nullptr,
       mandelbrot_reference.get()},
      {testing::PluginPath(plugin), &other, rect, PixelFormat::kOutputs, nullptr,
       other_reference.get()},
      {testing::PluginPath(plugin), &mandelbrot, rect, PixelFormat::kOutputs, nullptr,
       mandelbrot_reference.get()},
      {testing::PluginPath(plugin), &other, rect, PixelFormat::kOutputs, nullptr,
       other_reference.get()}};
  jobs[2].wide_differences = jobs[3].wide_differences = true;
  double seconds[4] = {0, 0, 0, 0};
  std::uint64_t iterations[4] = {0, 0, 0, 0};
  for (auto _ : run) {
    for (int k = 0; k < 4; ++k) {
      MemorySink sink(PixelFormat::kOutputs, 64, 48);
      const auto start = std::chrono::steady_clock::now();
      iterations[k] += pool.Run(jobs[k], sink).iterations;
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  double ns[4];
  for (int k = 0; k < 4; ++k)
    ns[k] = 1e9 * seconds[k] / static_cast<double>(iterations[k]);
  run.counters["mandelbrot_ns"] = ns[0];
  run.counters["map_ns"] = ns[1];
  run.counters["ratio"] = ns[1] / ns[0];
  run.counters["wide_ratio"] = ns[3] / ns[2];
}

void BM_Reference(benchmark::State &run, const char *width, int maxiter) {
  // Inside the main cardioid: the orbit never escapes and runs to maxiter.
  Scene scene = View(*WideDouble::Parse(width), maxiter);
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
#if defined(ORBITSHADE_AVX2_PATHS)
  if (__builtin_cpu_supports("avx2"))
    for (const auto &[plugin, method] :
         {std::pair{"trapshade", 0}, std::pair{"trapshade", 1}, std::pair{"dimshade", 1}}) {
      const std::string label = std::string("builds/") + plugin + "/" + std::to_string(method);
      benchmark::RegisterBenchmark(label.c_str(), BM_Builds, plugin, method)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
#endif
  for (const auto &[plugin, method] : {std::pair{"dimshade-early", 0}, std::pair{"dimshade", 2}}) {
    for (const char *width : {"1e-400", "1e-1000"}) {
      const std::string label = std::string("wide/") + plugin + "/" + std::to_string(method) + "/" + width;
      benchmark::RegisterBenchmark(label.c_str(), BM_Wide, plugin, method, width)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (const auto &[plugin, method] : {std::pair{"trapshade", 1}, std::pair{"dimshade", 2}})
    for (const auto &[name, family] : {std::pair{"burning-ship", MapFamily::kBurningShip},
                                       std::pair{"tricorn", MapFamily::kTricorn}}) {
      const std::string label =
          std::string("maps/") + plugin + "/" + std::to_string(method) + "/" + name;
      benchmark::RegisterBenchmark(label.c_str(), BM_Maps, plugin, method, family)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  for (const auto &[width, maxiter] :
       {std::pair{"1e-45", 20000}, std::pair{"1e-150", 20000}, std::pair{"1e-300", 100000},
        std::pair{"1e-1000", 100000}, std::pair{"1e-9000", 20000}}) {
    const std::string label = std::string("reference/") + width + "/" + std::to_string(maxiter);
    benchmark::RegisterBenchmark(label.c_str(), BM_Reference, width, maxiter)->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

} // namespace
} // namespace orbitshade

BENCHMARK_MAIN();
