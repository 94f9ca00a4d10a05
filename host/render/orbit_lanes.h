// SPDX-License-Identifier: MIT
// Several orbits in lockstep on one thread, each on an engine of its own.
// One orbit at a time waits at every iteration for its multiply-add chain
// and for the call into the plug-in; orbits on separate instances share
// nothing, so the processor overlaps their chains when they advance
// together. A lane whose orbit ends takes the next sample, and every result
// goes to its sample's place: what comes out does not depend on the number
// of lanes.
#pragma once

#include <cstdint>

#include "orbit_engine.h"
#include "point_maps.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbitshade {

inline constexpr int kMaxLanes = 4;

struct SamplePoint {
  double re, im;
};

// The samples of one call, where their results go, and when to stop taking
// new ones. Each engine is Prepared for the same setup.
struct LaneWork {
  OrbitEngine *const *engines; // `lanes` of them
  int lanes;
  const SamplePoint *points;
  int count;
  OrbitOutputs *out; // `count` of them, in the order of `points`
  bool (*stopped)(const void *);
  const void *stop_context;
};

namespace lanes_detail {

// One orbit in flight. z first, so that it is stored in one piece.
struct Lane {
  double zx, zy, cx, cy;
  OrbitState *state;
  OrbitRoutine step;
  OrbitEngine *engine;
  int32_t done; // iterations made
  int sample;
};

struct Run {
  const LaneWork &work;
  int next = 0;
  bool stopped = false;
  Lane lanes[kMaxLanes] = {};

  // Starts the next sample's orbit on `lane`; false when none is left or
  // the work was stopped, so that orbits already begun still finish.
  bool Refill(Lane &lane) {
    if (next >= work.count || stopped)
      return false;
    if (work.stopped != nullptr && work.stopped(work.stop_context)) {
      stopped = true;
      return false;
    }
    const SamplePoint p = work.points[next];
    const maps::OrbitStart s = lane.engine->Begin(p.re, p.im);
    lane.zx = s.zx;
    lane.zy = s.zy;
    lane.cx = s.cx;
    lane.cy = s.cy;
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
// fewer. No register survives a call into a plug-in, so the lanes live in
// memory the plug-in might reach, as far as the compiler knows: it reloads
// them after each call instead of saving copies before it, and an iteration
// stores only the lane's point, its count, and the record's inputs.
template <class Map, int K> void DriveLanes(Run &run) {
  const int32_t maxiter = run.work.engines[0]->maxiter();
  const double bailout_squared = run.work.engines[0]->bailout_squared();
  for (;;) {
    bool ended = false;
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      Lane &l = run.lanes[k];
      double zx = l.zx, zy = l.zy;
      Map::Iterate(zx, zy, l.cx, l.cy);
      const int32_t i = l.done;
      ended |= maps::Escaped(zx, zy, bailout_squared) | (i + 1 == maxiter);
#if defined(__SSE2__)
      // One store for the pair: the store unit does one a cycle.
      _mm_storeu_pd(&l.zx, _mm_set_pd(zy, zx));
#else
      l.zx = zx;
      l.zy = zy;
#endif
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
        run.work.out[l.sample] = l.engine->End(l.done);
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

} // namespace lanes_detail

// Runs the orbits of `work.points`, the results into `work.out`. False when
// it was stopped before every sample had run; the orbits it began are
// finished all the same, so each instance sees whole orbits only. One lane
// is the single-orbit loop of OrbitEngine::Run.
template <class Map> bool RunSamples(const LaneWork &work) {
  const int lanes = work.engines[0]->maxiter() < 1 ? 1 : work.lanes;
  if (lanes <= 1) {
    OrbitEngine &engine = *work.engines[0];
    for (int i = 0; i < work.count; ++i) {
      if (work.stopped != nullptr && work.stopped(work.stop_context))
        return false;
      work.out[i] = engine.Run<Map>(work.points[i].re, work.points[i].im);
    }
    return true;
  }
  lanes_detail::Run run{work};
  int live = 0;
  for (int k = 0; k < lanes && k < kMaxLanes; ++k) {
    run.lanes[live].engine = work.engines[k];
    if (run.Refill(run.lanes[live]))
      ++live;
  }
  lanes_detail::Drive<Map>(run, live);
  return run.next == work.count;
}

} // namespace orbitshade
