// SPDX-License-Identifier: MIT
#include "engine/orbit_trace.h"

#include <algorithm>

#include "engine/map_dispatch.h"
#include "engine/sample_grid.h"
#include "render_error.h"

namespace orbitshade {

namespace {

// Between steps, outside the plug-in: a stop can leave the loop here.
struct Keep {
  std::vector<double> *points;
  const std::stop_token *stop;
  void operator()(double x, double y) const {
    points->push_back(x);
    points->push_back(y);
    // Two values are added per iteration, so the size meets a multiple of 8192 once every 4096
    // iterations.
    if (points->size() % 8192 == 0 && stop->stop_requested())
      throw RenderError(ErrorKind::kCancelled, "the trace was cancelled");
  }
};

} // namespace

OrbitTrace TraceOrbit(OrbitEngine &engine, const Scene &scene, const ReferenceOrbit *reference,
                      std::stop_token stop) {
  const View &v = scene.view;
  if (v.pixels_wide != 1 || v.pixels_high != 1 || v.supersample != 1)
    throw RenderError(ErrorKind::kInternal, "an orbit is traced for a one-pixel picture of one sample");
  const OrbitSetup setup = OrbitSetup::For(scene);
  engine.Prepare(setup);
  OrbitTrace trace;
  // Most orbits escape early; a stopped one should not have taken its limit's memory.
  trace.points.reserve(2 * static_cast<std::size_t>(std::min(scene.maxiter, 1 << 16)));
  const SampleGrid grid(v);
  // Run takes its watch by value, so Keep holds pointers and its copies still append to this
  // trace.
  const Keep keep{&trace.points, &stop};
  trace.outputs = WithMap(scene.map, [&](auto map) {
    using Map = decltype(map);
    if (reference == nullptr)
      return engine.Run<Map>(grid.Re(0, 0), grid.Im(0, 0), keep);
    if constexpr (Perturbable<Map>) {
      // The offsets go in separately because adding them to the centre as doubles can round their
      // low digits away.
      const double d_re = grid.OffRe(0, 0), d_im = grid.OffIm(0, 0);
      return engine.RunPerturbed<Map>(*reference, d_re, d_im, grid.center_re + d_re, grid.center_im + d_im,
                                      keep);
    } else {
      throw RenderError(ErrorKind::kUsage, "this point map has no perturbation");
    }
  });
  // Discards the tallies, so the engine's next user does not count this orbit as its own.
  engine.TakeIterations();
  engine.TakeLimited();
  trace.iterations = static_cast<int>(trace.points.size() / 2);
  if (trace.iterations > 0) {
    const double x = trace.points[trace.points.size() - 2], y = trace.points.back();
    // The count alone cannot tell: with maxiter 100, an orbit that escapes at its 100th point and
    // one that never escapes both report 100.
    trace.escaped = maps::Escaped(x, y, setup.bailout_squared);
  }
  return trace;
}

} // namespace orbitshade
