// SPDX-License-Identifier: MIT
// The perturbed loop in lanes: as orbit_lanes.h does for the plain loop,
// several orbits advance in lockstep, each on an engine of its own, so the
// processor overlaps their chains. Each lane keeps its own index into the
// reference and rebases on its own; every result goes to its sample's
// place, and each orbit makes the operations of OrbitEngine::RunPerturbed
// in their order, so what comes out does not depend on the number of lanes.
#pragma once

#include <cassert>
#include <cstdint>

#include "engine/orbit_engine.h"
#include "engine/orbit_lanes.h"
#include "engine/point_maps.h"
#include "deep/reference_orbit.h"

// GCC pairs the real and imaginary parts of the difference step into vector
// operations, and the shuffles that takes lengthen the chain each lane's
// iteration waits on; the results are the same either way.
#if defined(__GNUC__) && !defined(__clang__)
#define ORBITSHADE_SCALAR_CHAIN __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define ORBITSHADE_SCALAR_CHAIN
#endif

namespace orbitshade {

// The samples of one call as LaneWork gives them, their points being
// offsets from the centre; the reference runs at the centre.
struct PerturbedWork {
  LaneWork samples;
  const ReferenceOrbit *reference;
  double center_re, center_im;
};

namespace ORBITSHADE_LANE_BUILD {
namespace perturbed_lanes_detail {

// One orbit in flight, beside the reference's point at `z`; it rebases
// where it would step past `last`, the reference's last point.
struct Lane {
  double dx, dy, dcx, dcy;
  const double *z;
  const double *last;
  OrbitState *state;
  OrbitRoutine step;
  OrbitEngine *engine;
  int32_t done; // iterations made
  int sample;
};

struct Run {
  const PerturbedWork &work;
  lanes_common::SampleFeed feed{work.samples};
  Lane lanes[kMaxLanes] = {};

  // Starts the next sample's orbit on `lane`; false when none is left.
  bool Refill(Lane &lane) {
    const int sample = feed.Take();
    if (sample < 0)
      return false;
    const SamplePoint d = feed.work.points[sample];
    const PerturbedStart s =
        lane.engine->BeginPerturbed(d.re, d.im, work.center_re + d.re, work.center_im + d.im);
    lane.dx = s.dx;
    lane.dy = s.dy;
    lane.dcx = s.dcx;
    lane.dcy = s.dcy;
    lane.z = work.reference->main.data();
    lane.last = lane.z + work.reference->stride * work.reference->main_length;
    lane.state = &lane.engine->state();
    lane.step = lane.engine->step();
    lane.done = 0;
    lane.sample = sample;
    return true;
  }
};

// One round: each lane's iteration. kChecked rounds also test for the ends
// of the lanes' references and for the iteration limit; a round that cannot
// meet either leaves those tests out, and the `ahead`-th of them leaves the
// lanes' counts behind by `ahead`, to be added after.
template <class Map, int K, bool kChecked>
ORBITSHADE_SCALAR_CHAIN inline __attribute__((always_inline)) unsigned
Round(Lane *lanes, double bailout_squared, int32_t maxiter, const double *rebase,
      const double *rebase_last, bool &at_limit, int32_t ahead) {
  unsigned escaped = 0;
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    Lane &l = lanes[k];
    double dx = l.dx, dy = l.dy;
    const double *z = l.z;
    ReferenceStep<Map>::Perturb(dx, dy, z, l.dcx, l.dcy);
    z += ReferenceStep<Map>::kStride;
    const double zx = z[0] + dx;
    const double zy = z[1] + dy;
    const int32_t i = l.done + ahead;
    escaped |= static_cast<unsigned>(maps::Escaped(zx, zy, bailout_squared)) << k;
    if (kChecked)
      at_limit |= i + 1 == maxiter;
    // OrbitEngine::RunPerturbed's rebasing. An orbit that escaped here
    // ends this round, so rebasing it as well changes nothing.
    if ((kChecked && z == l.last) || zx * zx + zy * zy < dx * dx + dy * dy) {
      l.dx = zx;
      l.dy = zy;
      l.z = rebase;
      l.last = rebase_last;
    } else {
      l.dx = dx;
      l.dy = dy;
      l.z = z;
    }
    if (kChecked)
      l.done = i + 1;
    OrbitState *state = l.state;
    PlacePoint(*state, zx, zy);
    state->iteration = i;
    l.step(state);
  }
  return escaped;
}

template <class Map> void Drive(Run &run, int live);

// K lanes until one of them has no sample left to take, then the rest with
// fewer. The lanes live in memory, as in the plain loop's lanes; which of
// them escaped is kept in a register that survives the calls, and the
// rebasing is decided before the step, while its operands are in
// registers (it does not touch the point the step is given). Until the
// first round in which some lane could reach its reference's end or the
// iteration limit, the rounds skip those tests: a lane that rebases on the
// way starts a reference at least that long.
template <class Map, int K> ORBITSHADE_SCALAR_CHAIN void DriveLanes(Run &run) {
  const LaneWork &w = run.work.samples;
  const int32_t maxiter = w.engines[0]->maxiter();
  const double bailout_squared = w.engines[0]->bailout_squared();
  const double *const rebase = run.work.reference->Rebase();
  const int32_t rebase_length = run.work.reference->RebaseLength();
  const double *const rebase_last = rebase + ReferenceStep<Map>::kStride * rebase_length;
  for (;;) {
    int32_t unchecked = rebase_length;
    for (int k = 0; k < K; ++k) {
      const Lane &l = run.lanes[k];
      const int32_t to_end = static_cast<int32_t>((l.last - l.z) / ReferenceStep<Map>::kStride);
      const int32_t to_limit = maxiter - l.done;
      unchecked = to_end < unchecked ? to_end : unchecked;
      unchecked = to_limit < unchecked ? to_limit : unchecked;
    }
    // The rounds before the one that could meet an end.
    bool at_limit = false;
    unsigned escaped = 0;
    int32_t rounds = 0;
    while (rounds < unchecked - 1 && escaped == 0)
      escaped = Round<Map, K, false>(run.lanes, bailout_squared, maxiter, rebase, rebase_last,
                                     at_limit, rounds++);
    for (int k = 0; k < K; ++k)
      run.lanes[k].done += rounds;
    if (escaped == 0)
      escaped = Round<Map, K, true>(run.lanes, bailout_squared, maxiter, rebase, rebase_last,
                                    at_limit, 0);
    if (escaped == 0 && !at_limit)
      continue;
    const int live = lanes_common::Retire<K>(run, [&](int k, const Lane &l) {
      return (escaped >> k & 1u) != 0 || l.done == maxiter;
    });
    if (live < K)
      return Drive<Map>(run, live);
  }
}

template <class Map> void Drive(Run &run, int live) {
  lanes_common::ForLanes(live, [&run](auto k) { DriveLanes<Map, decltype(k)::value>(run); });
}

} // namespace perturbed_lanes_detail

// Runs the perturbed orbits of `work`, as RunSamples runs plain ones: false
// when stopped before every sample had run, the orbits begun finished all
// the same. One lane is the single-orbit loop of OrbitEngine::RunPerturbed.
template <class Map> bool RunPerturbedSamples(const PerturbedWork &work) {
  assert(work.reference->stride == ReferenceStep<Map>::kStride);
  const LaneWork &w = work.samples;
  const int lanes = w.engines[0]->maxiter() < 1 ? 1 : w.lanes;
  if (lanes <= 1) {
    OrbitEngine &engine = *w.engines[0];
    for (int i = 0; i < w.count; ++i) {
      if (w.stopped != nullptr && w.stopped(w.stop_context))
        return false;
      const SamplePoint d = w.points[i];
      w.out[i] = engine.RunPerturbed<Map>(*work.reference, d.re, d.im, work.center_re + d.re,
                                          work.center_im + d.im, Unwatched{});
    }
    return true;
  }
  perturbed_lanes_detail::Run run{work};
  perturbed_lanes_detail::Drive<Map>(run, lanes_common::StartLanes(run, lanes));
  return run.feed.next == w.count;
}

} // namespace ORBITSHADE_LANE_BUILD
} // namespace orbitshade
