// SPDX-License-Identifier: MIT
// One worker's plug-in instance, record and history arrays, and the orbit
// loop that drives a method by the plug-in calling protocol. The loop is a
// template over the point map, so each map's arithmetic is inlined into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "method_binding.h"
#include "orbitshade/plugin_abi.h"
#include "plugin_library.h"
#include "pixels/orbit_outputs.h"
#include "engine/point_maps.h"
#include "deep/reference_orbit.h"
#include "description/scene.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbitshade {

// Places an orbit point in one 16-byte store. The plug-ins' steps may read
// x and y with one load, which a pair of 8-byte stores cannot forward to:
// each step would wait for the stores to reach the cache.
inline void PlacePoint(OrbitState &state, double x, double y) {
#if defined(__SSE2__)
  static_assert(offsetof(OrbitState, y) == offsetof(OrbitState, x) + sizeof(double));
  _mm_storeu_pd(&state.x, _mm_set_pd(y, x));
#else
  state.x = x;
  state.y = y;
#endif
}

// A perturbed orbit's start: its difference from the reference, and that
// difference's increment through c.
struct PerturbedStart {
  double dx, dy, dcx, dcy;
};

// What every orbit of one render shares, in the form the loop reads.
struct OrbitSetup {
  int method = 1;
  int32_t maxiter = 1;
  double bailout_squared = 4.0;
  bool julia = false;
  double julia_re = 0, julia_im = 0;
  bool seed_at_pixel = true;
  double seed_re = 0, seed_im = 0;
  double epsilon = 0, est_scale = 1;

  static OrbitSetup For(const Scene &scene);
};

// What Run watches by default: nothing.
struct NoWatch {
  void operator()(double, double) const {}
};

// Each worker's engine has cache lines of its own: the record is written at
// every step, and a neighbour's writes would otherwise stall it.
class alignas(64) OrbitEngine {
public:
  // `library` must be an instance no other thread runs orbits in.
  explicit OrbitEngine(PluginLibrary library);
  OrbitEngine(OrbitEngine &&) noexcept = default;

  const PluginLibrary &library() const { return library_; }

  // Readies the engine for orbits of `setup`: binds the method if another
  // one is bound, and sizes the history arrays. Throws RenderError.
  void Prepare(const OrbitSetup &setup);

  // One orbit for the point (re, im) of the plane: begin, a step per
  // iteration from 0, and the finish with the iteration count. `watch`
  // sees each point as the plug-in is handed it (an inspector's trace);
  // the default watches nothing and costs nothing.
  template <class Map, class Watch = NoWatch> OrbitOutputs Run(double re, double im, Watch watch = {});

  // Run in pieces, for loops that drive several engines in lockstep (the
  // caller makes the steps): Begin places the inputs and calls begin, End
  // calls the finish with the orbit's iteration count.
  maps::OrbitStart Begin(double re, double im);
  OrbitOutputs End(int32_t count);
  OrbitState &state() { return state_; }
  OrbitRoutine step() const { return method_->step; }
  int32_t maxiter() const { return maxiter_; }
  double bailout_squared() const { return bailout_squared_; }

  // The same orbit as a difference from `reference`: the point is the
  // reference's centre plus (d_re, d_im), and (re, im) is that sum as
  // doubles, which seeds the plug-in. Each step hands the plug-in the full
  // point, reference plus difference, as doubles.
  template <class Map, class Watch = NoWatch>
  OrbitOutputs RunPerturbed(const ReferenceOrbit &reference, double d_re, double d_im, double re,
                            double im, Watch watch = {});
  // Its first piece, for loops that drive several engines in lockstep:
  // places the inputs and calls begin.
  PerturbedStart BeginPerturbed(double d_re, double d_im, double re, double im);

  // Iterations run since the last call.
  std::uint64_t TakeIterations() {
    const std::uint64_t n = iterations_;
    iterations_ = 0;
    return n;
  }
  // Orbits since the last call that ran all maxiter iterations: those that
  // never escaped, and the few that escaped at the last.
  std::uint64_t TakeLimited() {
    const std::uint64_t n = limited_;
    limited_ = 0;
    return n;
  }

private:
  void SetHistories(std::size_t stride);

  PluginLibrary library_;
  const MethodEntry *method_ = nullptr;
  int bound_method_ = -1;
  FinishSlot finish_slot_ = nullptr;
  OrbitState state_{};
  std::vector<double> history_; // four arrays of maxiter + 1 entries

  bool julia_ = false;
  double julia_re_ = 0, julia_im_ = 0;
  bool seed_at_pixel_ = true;
  double seed_re_ = 0, seed_im_ = 0;
  double epsilon_ = 0, est_scale_ = 1;
  double bailout_squared_ = 4;
  int32_t maxiter_ = 1;
  std::uint64_t iterations_ = 0;
  std::uint64_t limited_ = 0;
};

inline maps::OrbitStart OrbitEngine::Begin(double re, double im) {
  state_.seed_x = seed_at_pixel_ ? re : seed_re_;
  state_.seed_y = seed_at_pixel_ ? im : seed_im_;
  state_.epsilon = epsilon_;
  state_.est_scale = est_scale_;
  method_->begin(&state_);
  return maps::StartAt(re, im, julia_, julia_re_, julia_im_);
}

inline OrbitOutputs OrbitEngine::End(int32_t count) {
  state_.iteration = count;
  (state_.*finish_slot_)(&state_);
  iterations_ += static_cast<std::uint64_t>(count);
  limited_ += count == maxiter_;
  return {state_.out_x, state_.out_y, state_.total, count, 0};
}

inline PerturbedStart OrbitEngine::BeginPerturbed(double d_re, double d_im, double re,
                                                  double im) {
  Begin(re, im);
  // Julia orbits start at the point and differ from the reference from the
  // start; Mandelbrot orbits start at 0 and differ through c.
  return julia_ ? PerturbedStart{d_re, d_im, 0.0, 0.0} : PerturbedStart{0.0, 0.0, d_re, d_im};
}

template <class Map, class Watch> OrbitOutputs OrbitEngine::Run(double re, double im, Watch watch) {
  const maps::OrbitStart start = Begin(re, im);
  double zx = start.zx;
  double zy = start.zy;
  const double cx = start.cx;
  const double cy = start.cy;

  // The record lies inside this engine, so as far as the compiler knows a
  // step may change any member: what the loop reads of them is read once.
  const OrbitRoutine step = method_->step;
  const int32_t maxiter = maxiter_;
  const double bailout_squared = bailout_squared_;
  // Each iteration first tests the point the last step had, with the
  // squares it computes itself; the starting point is not tested.
  int32_t count = maxiter;
  for (int32_t i = 0; i < maxiter; ++i) {
    if (i > 0 && maps::Escaped(zx, zy, bailout_squared)) {
      count = i;
      break;
    }
    Map::Iterate(zx, zy, cx, cy);
    watch(zx, zy);
    PlacePoint(state_, zx, zy);
    state_.iteration = i;
    step(&state_);
  }
  return End(count);
}

// A map's perturbed step from one point of its reference, as the reference
// lays its points out (ReferenceStride). The scaled step is given the scale
// S and 1/S, which only the folding maps read.
template <class Map> struct ReferenceStep {
  static constexpr int kStride = 2;
  static void Perturb(double &dx, double &dy, const double *z, double dcx, double dcy) {
    Map::Perturb(dx, dy, z[0], z[1], dcx, dcy);
  }
  static void PerturbScaled(double &wx, double &wy, double dsx, double dsy, const double *z,
                            double /*scale*/, double /*inverse*/, double wcx, double wcy) {
    Map::PerturbScaled(wx, wy, dsx, dsy, z[0], z[1], wcx, wcy);
  }
};
// The degree-2 maps' references keep 2Z beside Z.
template <class Map> struct DoubledReferenceStep {
  static constexpr int kStride = 4;
  static void Perturb(double &dx, double &dy, const double *z, double dcx, double dcy) {
    Map::PerturbDoubled(dx, dy, z[2], z[3], dcx, dcy);
  }
  static void PerturbScaled(double &wx, double &wy, double dsx, double dsy, const double *z,
                            double /*scale*/, double /*inverse*/, double wcx, double wcy) {
    Map::PerturbScaled(wx, wy, dsx, dsy, z[2], z[3], wcx, wcy);
  }
};
template <> struct ReferenceStep<maps::Quadratic> : DoubledReferenceStep<maps::Quadratic> {};
template <> struct ReferenceStep<maps::Tricorn> : DoubledReferenceStep<maps::Tricorn> {};
// The Burning Ship's folds read the signs of Z; the scaled fold, Z / S.
template <> struct ReferenceStep<maps::BurningShip> {
  static constexpr int kStride = 4;
  static void Perturb(double &dx, double &dy, const double *z, double dcx, double dcy) {
    maps::BurningShip::PerturbDoubled(dx, dy, z[0], z[1], z[2], z[3], dcx, dcy);
  }
  static void PerturbScaled(double &wx, double &wy, double /*dsx*/, double /*dsy*/, const double *z,
                            double scale, double inverse, double wcx, double wcy) {
    maps::BurningShip::PerturbScaled(wx, wy, z[0], z[1], z[2], z[3], scale, inverse, wcx, wcy);
  }
};

template <class Map, class Watch>
OrbitOutputs OrbitEngine::RunPerturbed(const ReferenceOrbit &reference, double d_re, double d_im,
                                       double re, double im, Watch watch) {
  const PerturbedStart start = BeginPerturbed(d_re, d_im, re, im);
  double dx = start.dx;
  double dy = start.dy;
  const double dcx = start.dcx;
  const double dcy = start.dcy;
  constexpr int kStride = ReferenceStep<Map>::kStride;
  // The reference's point this orbit runs beside, and its last one.
  const double *z = reference.main.data();
  const double *last = z + kStride * reference.main_length;

  // Read once, as in Run: a step may change any member, as far as the
  // compiler knows.
  const OrbitRoutine step = method_->step;
  const int32_t maxiter = maxiter_;
  const double bailout_squared = bailout_squared_;
  int32_t count = maxiter;
  for (int32_t i = 0; i < maxiter; ++i) {
    ReferenceStep<Map>::Perturb(dx, dy, z, dcx, dcy);
    z += kStride;
    const double zx = z[0] + dx;
    const double zy = z[1] + dy;
    watch(zx, zy);
    PlacePoint(state_, zx, zy);
    state_.iteration = i;
    step(&state_);
    if (maps::Escaped(zx, zy, bailout_squared)) {
      count = i + 1;
      break;
    }
    // Rebasing: once the orbit is nearer 0 than the reference, or the
    // reference has ended, it goes on as a difference from an orbit through
    // 0, from its start. The difference is then the point itself, exact, so
    // it never outgrows the digits a double gives it: no glitches to detect.
    if (z == last || zx * zx + zy * zy < dx * dx + dy * dy) {
      dx = zx;
      dy = zy;
      z = reference.Rebase();
      last = z + kStride * reference.RebaseLength();
    }
  }
  return End(count);
}

} // namespace orbitshade
