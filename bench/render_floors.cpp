// SPDX-License-Identifier: MIT
// The two floors under a render of a view, on the renderer's pixel grid and
// orbit formula, without a picture:
//
//   render_floors arithmetic|protocol WIDTH HEIGHT MAXITER THREADS
//
// arithmetic: the orbit loop alone, z^2 + c and the escape test.
// protocol:   the same loop placing x, y and the iteration in a record and
//             calling an empty function through a pointer at every
//             iteration, as a host must with a plug-in, one orbit at a time.
//
// Prints the seconds and the iterations; bench/peer_compare.py sets them
// against whole renders of the same view.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orbitshade/plugin_abi.h"
#include "engine/point_maps.h"

namespace {

using orbitshade::maps::Escaped;
using orbitshade::maps::Quadratic;

// The view of bench/peer_compare.py.
constexpr double kCenterRe = -0.75, kCenterIm = 0.0, kViewWidth = 3.0, kBailout = 2.0;

__attribute__((noinline)) void EmptyStep(OrbitState *) { __asm__ volatile(""); }

// The step behind a pointer the compiler cannot see through.
OrbitRoutine volatile g_step = EmptyStep;

template <bool kProtocol>
std::uint64_t Rows(int first, int stride, int width, int height, int maxiter) {
  const double scale = kViewWidth / width;
  const double radius_squared = kBailout * kBailout;
  OrbitState state;
  std::memset(&state, 0, sizeof state);
  const OrbitRoutine step = g_step;
  std::uint64_t iterations = 0;
  for (int py = first; py < height; py += stride) {
    const double cy = kCenterIm - ((py + 0.5) - height / 2.0) * scale;
    for (int px = 0; px < width; ++px) {
      const double cx = kCenterRe + ((px + 0.5) - width / 2.0) * scale;
      double zx = 0.0, zy = 0.0;
      int count = maxiter;
      for (int i = 0; i < maxiter; ++i) {
        Quadratic::Iterate(zx, zy, cx, cy);
        if constexpr (kProtocol) {
          state.x = zx;
          state.y = zy;
          state.iteration = i;
          step(&state);
        }
        if (Escaped(zx, zy, radius_squared)) {
          count = i + 1;
          break;
        }
      }
      iterations += static_cast<std::uint64_t>(count);
    }
  }
  return iterations;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 6 || (std::strcmp(argv[1], "arithmetic") != 0 && std::strcmp(argv[1], "protocol") != 0)) {
    std::fprintf(stderr, "usage: %s arithmetic|protocol WIDTH HEIGHT MAXITER THREADS\n", argv[0]);
    return 2;
  }
  const bool protocol = std::strcmp(argv[1], "protocol") == 0;
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const int maxiter = std::atoi(argv[4]), threads = std::max(1, std::atoi(argv[5]));

  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> iterations{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      iterations += protocol ? Rows<true>(t, threads, width, height, maxiter)
                             : Rows<false>(t, threads, width, height, maxiter);
    });
  for (std::thread &w : workers)
    w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f s %llu iterations\n", seconds,
              static_cast<unsigned long long>(iterations.load()));
  return 0;
}
