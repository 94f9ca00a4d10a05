// SPDX-License-Identifier: MIT
// The perturbed loop in lanes: as orbit_lanes.h does for the plain loop,
// several orbits advance in lockstep, each on an engine of its own, so the
// processor overlaps their chains. Each lane keeps its own index into the
// reference and rebases on its own; every result goes to its sample's
// place, and each orbit makes the operations of OrbitEngine::RunPerturbed
// in their order, so what comes out does not depend on the number of lanes.
#pragma once

#include <cstdint>

#include "orbit_engine.h"
#include "orbit_lanes.h"
#include "point_maps.h"
#include "reference_orbit.h"

namespace orbitshade {

// The samples of one call as LaneWork gives them, their points being
// offsets from the centre; the reference runs at the centre.
struct PerturbedWork {
  LaneWork samples;
  const ReferenceOrbit *reference;
  double center_re, center_im;
};

namespace perturbed_lanes_detail {

// One orbit in flight. The full point first, so that it is stored in one
// piece.
struct Lane {
  double zx, zy; // reference plus difference
  double dx, dy, dcx, dcy;
  const double *orbit; // the reference it runs beside, at index m
  OrbitState *state;
  OrbitRoutine step;
  OrbitEngine *engine;
  int32_t done; // iterations made
  int m, length;
  int sample;
};

struct Run {
  const PerturbedWork &work;
  int next = 0;
  bool stopped = false;
  Lane lanes[kMaxLanes] = {};

  // Starts the next sample's orbit on `lane`; false when none is left or
  // the work was stopped, so that orbits already begun still finish.
  bool Refill(Lane &lane) {
    const LaneWork &w = work.samples;
    if (next >= w.count || stopped)
      return false;
    if (w.stopped != nullptr && w.stopped(w.stop_context)) {
      stopped = true;
      return false;
    }
    const SamplePoint d = w.points[next];
    const PerturbedStart s =
        lane.engine->BeginPerturbed(d.re, d.im, work.center_re + d.re, work.center_im + d.im);
    lane.zx = 0.0;
    lane.zy = 0.0;
    lane.dx = s.dx;
    lane.dy = s.dy;
    lane.dcx = s.dcx;
    lane.dcy = s.dcy;
    lane.orbit = work.reference->main.data();
    lane.length = work.reference->main_length;
    lane.m = 0;
    lane.state = &lane.engine->state();
    lane.step = lane.engine->step();
    lane.done = 0;
    lane.sample = next++;
    return true;
  }
};

template <class Map> void Drive(Run &run, int live);

inline bool Ended(const Lane &l, double bailout_squared, int32_t maxiter) {
  return maps::Escaped(l.zx, l.zy, bailout_squared) || l.done == maxiter;
}

// K lanes until one of them has no sample left to take, then the rest with
// fewer. The lanes live in memory, as in the plain loop's lanes, and the
// rebasing is decided before the step, where its operands are still in
// registers; it does not touch the point the step is given.
template <class Map, int K> void DriveLanes(Run &run) {
  const LaneWork &w = run.work.samples;
  const int32_t maxiter = w.engines[0]->maxiter();
  const double bailout_squared = w.engines[0]->bailout_squared();
  const double *const rebase = run.work.reference->Rebase();
  const int rebase_length = run.work.reference->RebaseLength();
  for (;;) {
    bool ended = false;
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      Lane &l = run.lanes[k];
      double dx = l.dx, dy = l.dy;
      const double *z = l.orbit + 2 * l.m;
      Map::Perturb(dx, dy, z[0], z[1], l.dcx, l.dcy);
      const double zx = z[2] + dx;
      const double zy = z[3] + dy;
      const int32_t i = l.done;
      ended |= maps::Escaped(zx, zy, bailout_squared) | (i + 1 == maxiter);
#if defined(__SSE2__)
      _mm_storeu_pd(&l.zx, _mm_set_pd(zy, zx));
#else
      l.zx = zx;
      l.zy = zy;
#endif
      // OrbitEngine::RunPerturbed's rebasing. An orbit that escaped here
      // ends this round, so rebasing it as well changes nothing.
      if (l.m + 1 == l.length || zx * zx + zy * zy < dx * dx + dy * dy) {
        l.dx = zx;
        l.dy = zy;
        l.orbit = rebase;
        l.length = rebase_length;
        l.m = 0;
      } else {
        l.dx = dx;
        l.dy = dy;
        ++l.m;
      }
      l.done = i + 1;
      OrbitState *state = l.state;
      PlacePoint(*state, zx, zy);
      state->iteration = i;
      l.step(state);
    }
    if (!ended)
      continue;
    int live = 0;
    for (int k = 0; k < K; ++k) {
      Lane &l = run.lanes[k];
      if (Ended(l, bailout_squared, maxiter)) {
        w.out[l.sample] = l.engine->End(l.done);
        if (!run.Refill(l))
          continue;
      }
      if (live != k)
        run.lanes[live] = l;
      ++live;
    }
    if (live < K)
      return Drive<Map>(run, live);
  }
}

template <class Map> void Drive(Run &run, int live) {
  switch (live) {
  case 4: return DriveLanes<Map, 4>(run);
  case 3: return DriveLanes<Map, 3>(run);
  case 2: return DriveLanes<Map, 2>(run);
  case 1: return DriveLanes<Map, 1>(run);
  default: return;
  }
}

} // namespace perturbed_lanes_detail

// Runs the perturbed orbits of `work`, as RunSamples runs plain ones: false
// when stopped before every sample had run, the orbits begun finished all
// the same. One lane is the single-orbit loop of OrbitEngine::RunPerturbed.
template <class Map> bool RunPerturbedSamples(const PerturbedWork &work) {
  const LaneWork &w = work.samples;
  const int lanes = w.engines[0]->maxiter() < 1 ? 1 : w.lanes;
  if (lanes <= 1) {
    OrbitEngine &engine = *w.engines[0];
    for (int i = 0; i < w.count; ++i) {
      if (w.stopped != nullptr && w.stopped(w.stop_context))
        return false;
      const SamplePoint d = w.points[i];
      w.out[i] = engine.RunPerturbed<Map>(*work.reference, d.re, d.im, work.center_re + d.re,
                                          work.center_im + d.im);
    }
    return true;
  }
  perturbed_lanes_detail::Run run{work};
  int live = 0;
  for (int k = 0; k < lanes && k < kMaxLanes; ++k) {
    run.lanes[live].engine = w.engines[k];
    if (run.Refill(run.lanes[live]))
      ++live;
  }
  perturbed_lanes_detail::Drive<Map>(run, live);
  return run.next == w.count;
}

} // namespace orbitshade
