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
#include <type_traits>

#include "description/limits.h"
#include "engine/lane_build.h"
#include "engine/orbit_engine.h"
#include "engine/point_maps.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbitshade {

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

namespace ORBITSHADE_LANE_BUILD {

// What the one-lane loops watch: nothing, as NoWatch does, in a type of
// this build's own, so that its copies of OrbitEngine::Run are too.
struct Unwatched {
  void operator()(double, double) const {}
};

namespace lanes_common {

// Hands a call's samples out in order, and none once the work is stopped,
// so that orbits already begun still finish.
struct SampleFeed {
  const LaneWork &work;
  int next = 0;
  bool stopped = false;

  // The next sample to start, or -1.
  int Take() {
    if (next >= work.count || stopped)
      return -1;
    if (work.stopped != nullptr && work.stopped(work.stop_context)) {
      stopped = true;
      return -1;
    }
    return next++;
  }
};

// Gives each of the call's engines a lane and starts an orbit on it; the
// number of lanes running.
template <class RunT> int StartLanes(RunT &run, int lanes) {
  int live = 0;
  for (int k = 0; k < lanes && k < kMaxLanes; ++k) {
    run.lanes[live].engine = run.feed.work.engines[k];
    if (run.Refill(run.lanes[live]))
      ++live;
  }
  return live;
}

// Finishes the orbits of the first K lanes that `ended(k, lane)` picks,
// starts the next samples on them, and packs the lanes still running to
// the front; their number.
template <int K, class RunT, class Ended> int Retire(RunT &run, Ended ended) {
  int live = 0;
  for (int k = 0; k < K; ++k) {
    auto &l = run.lanes[k];
    if (ended(k, l)) {
      run.feed.work.out[l.sample] = l.engine->End(l.done);
      if (!run.Refill(l))
        continue;
    }
    if (live != k)
      run.lanes[live] = l;
    ++live;
  }
  return live;
}

// drive(std::integral_constant<int, K>) for K = live lanes, 1 to kMaxLanes.
template <class Drive> void ForLanes(int live, Drive drive) {
  switch (live) {
  case 4: return drive(std::integral_constant<int, 4>{});
  case 3: return drive(std::integral_constant<int, 3>{});
  case 2: return drive(std::integral_constant<int, 2>{});
  case 1: return drive(std::integral_constant<int, 1>{});
  default: return;
  }
}
static_assert(kMaxLanes == 4, "ForLanes covers 1 to 4 lanes");

} // namespace lanes_common

namespace lanes_detail {

// One orbit in flight, its point z being the one its last step was handed.
// z first, so that it is stored in one piece.
struct Lane {
  double zx, zy, cx, cy;
  OrbitState *state;
  OrbitRoutine step;
  OrbitEngine *engine;
  int32_t done; // iterations made
  int sample;
};

// The iteration that makes the lane's point `done`, and its step.
template <class Map> inline void Advance(Lane &l, double zx, double zy, int32_t done) {
  Map::Iterate(zx, zy, l.cx, l.cy);
#if defined(__SSE2__)
  // One store for the pair: the store unit does one a cycle.
  _mm_storeu_pd(&l.zx, _mm_set_pd(zy, zx));
#else
  l.zx = zx;
  l.zy = zy;
#endif
  OrbitState *state = l.state;
  PlacePoint(*state, zx, zy);
  state->iteration = done;
  l.step(state);
}

struct Run {
  lanes_common::SampleFeed feed;
  Lane lanes[kMaxLanes] = {};

  // Starts the next sample's orbit on `lane` and makes its first iteration,
  // which no escape test precedes; false when no sample is left. The
  // lanes run with at least one iteration to make.
  template <class Map> bool Refill(Lane &lane) {
    const int sample = feed.Take();
    if (sample < 0)
      return false;
    const SamplePoint p = feed.work.points[sample];
    const maps::OrbitStart s = lane.engine->Begin(p.re, p.im);
    lane.cx = s.cx;
    lane.cy = s.cy;
    lane.state = &lane.engine->state();
    lane.step = lane.engine->step();
    lane.sample = sample;
    Advance<Map>(lane, s.zx, s.zy, 0);
    lane.done = 1;
    return true;
  }
};

// Run::Refill for one map, in the form lanes_common calls it.
template <class Map> struct MapRun {
  Run &run;
  lanes_common::SampleFeed &feed = run.feed;
  Lane *lanes = run.lanes;
  bool Refill(Lane &lane) { return run.Refill<Map>(lane); }
};

template <class Map> void Drive(Run &run, int live);

inline bool Ended(const Lane &l, double bailout_squared, int32_t maxiter) {
  return maps::Escaped(l.zx, l.zy, bailout_squared) || l.done == maxiter;
}

// K lanes until one of them has no sample left to take, then the rest with
// fewer. No register survives a call into a plug-in, so the lanes live in
// memory the plug-in might reach, as far as the compiler knows: it reloads
// them after each call instead of saving copies before it, and an iteration
// stores only the lane's point and the record's inputs. Each lane's turn
// tests the point its last step had before iterating it: the test's squares
// are the ones the iteration computes. The rounds are counted until the
// first lane could reach the limit, so no count is stored per iteration; a
// turn whose point escaped ends the rounds there, the lanes before it one
// iteration ahead of those after.
template <class Map, int K> void DriveLanes(Run &run) {
  const int32_t maxiter = run.feed.work.engines[0]->maxiter();
  const double bailout_squared = run.feed.work.engines[0]->bailout_squared();
  for (;;) {
    int32_t room = maxiter;
    for (int k = 0; k < K; ++k)
      room = maxiter - run.lanes[k].done < room ? maxiter - run.lanes[k].done : room;
    int32_t rounds = 0;
    int ahead = 0; // the lanes that made one iteration more than `rounds`
    for (; rounds < room; ++rounds) {
#pragma GCC unroll 4
      for (int k = 0; k < K; ++k) {
        Lane &l = run.lanes[k];
        const double zx = l.zx, zy = l.zy;
        if (maps::Escaped(zx, zy, bailout_squared)) {
          ahead = k;
          goto escaped;
        }
        Advance<Map>(l, zx, zy, l.done + rounds);
      }
    }
  escaped:
    for (int k = 0; k < K; ++k)
      run.lanes[k].done += rounds + (k < ahead ? 1 : 0);
    MapRun<Map> map_run{run};
    const int live = lanes_common::Retire<K>(
        map_run, [&](int, const Lane &l) { return Ended(l, bailout_squared, maxiter); });
    if (live < K)
      return Drive<Map>(run, live);
  }
}

template <class Map> void Drive(Run &run, int live) {
  lanes_common::ForLanes(live, [&run](auto k) { DriveLanes<Map, decltype(k)::value>(run); });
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
      work.out[i] = engine.Run<Map>(work.points[i].re, work.points[i].im, Unwatched{});
    }
    return true;
  }
  lanes_detail::Run run{{work}};
  lanes_detail::MapRun<Map> map_run{run};
  lanes_detail::Drive<Map>(run, lanes_common::StartLanes(map_run, lanes));
  return run.feed.next == work.count;
}

} // namespace ORBITSHADE_LANE_BUILD
} // namespace orbitshade
