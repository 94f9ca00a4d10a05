// SPDX-License-Identifier: MIT
#include "orbit_engine.h"

#include "exit_codes.h"

namespace orbitshade {

// Drives one plug-in method along the orbit of z -> z^2 + c, one point at a time. Construction
// splits a single buffer into four history arrays of maxiter + 1 entries, binds the method to the
// record once and remembers which finish slot it filled, finish_a winning if both are set. Each
// Run then resets the inputs, calls begin, step and finish on that same record and copies the
// outputs out, so an engine can serve only one thread at a time.
OrbitEngine::OrbitEngine(PluginLibrary library, const RenderParams &p)
    : library_(std::move(library)), method_(nullptr), finish_slot_(nullptr),
      history_(4 * (static_cast<std::size_t>(p.maxiter) + 1)), julia_(p.map == "julia"),
      julia_re_(p.julia.first), julia_im_(p.julia.second), seed_at_pixel_(p.seed == "pixel"),
      seed_re_(p.seed_point.first), seed_im_(p.seed_point.second), epsilon_(p.epsilon),
      est_scale_(p.est_scale), bailout_squared_(p.bailout * p.bailout), maxiter_(p.maxiter) {
  method_ = &library_.method(p.method);
  const std::size_t stride = static_cast<std::size_t>(p.maxiter) + 1;
  state_.hist_a = history_.data();
  state_.hist_b = history_.data() + stride;
  state_.hist_c = history_.data() + 2 * stride;
  state_.hist_d = history_.data() + 3 * stride;
  // Which hook slot a library fills is its own business: bind once and see.
  state_.finish_a = nullptr;
  state_.finish_b = nullptr;
  method_->bind(&state_);
  if (state_.finish_a != nullptr)
    finish_slot_ = &OrbitState::finish_a;
  else if (state_.finish_b != nullptr)
    finish_slot_ = &OrbitState::finish_b;
  else
    throw CommandError(kExitBrokenPlugin, library_.path().string() + ": method " +
                                              std::to_string(p.method) +
                                              " installs no finish routine");
}

// The method sees each new point before the escape test, so the escaping point is part of its
// history. Escape at i = 0 gives a count of 1; an orbit that never escapes gives maxiter.
// Comparing squared radii avoids a square root in every step.
OrbitOutputs OrbitEngine::Run(double re, double im) {
  double zx = julia_ ? re : 0.0;
  double zy = julia_ ? im : 0.0;
  const double cx = julia_ ? julia_re_ : re;
  const double cy = julia_ ? julia_im_ : im;

  state_.seed_x = seed_at_pixel_ ? re : seed_re_;
  state_.seed_y = seed_at_pixel_ ? im : seed_im_;
  state_.epsilon = epsilon_;
  state_.est_scale = est_scale_;
  method_->begin(&state_);

  int32_t count = maxiter_;
  for (int32_t i = 0; i < maxiter_; ++i) {
    const double x = zx * zx - zy * zy + cx;
    // This needs the old zx, which is why the new real part waits in x.
    zy = 2.0 * zx * zy + cy;
    zx = x;
    state_.x = zx;
    state_.y = zy;
    state_.iteration = i;
    method_->step(&state_);
    if (zx * zx + zy * zy > bailout_squared_) {
      count = i + 1;
      break;
    }
  }
  state_.iteration = count;
  (state_.*finish_slot_)(&state_);
  iterations_ += static_cast<std::uint64_t>(count);
  return {state_.out_x, state_.out_y, state_.total};
}

} // namespace orbitshade
