// SPDX-License-Identifier: MIT
#include "engine/orbit_engine.h"

#include <stdexcept>

#include "code_owners.h"
#include "render_error.h"

namespace orbitshade {

// Turns a scene into the plain values an orbit loop reads, and readies one engine to run orbits
// with them. The bailout is squared here once, so the loops need no square root or repeated
// product. Prepare sizes the histories, binds the method and copies the values into the engine,
// where Begin and the loops read them, so it has to succeed before the first orbit.
OrbitSetup OrbitSetup::For(const Scene &s) {
  OrbitSetup o;
  o.method = s.inputs.method;
  o.maxiter = s.maxiter;
  o.bailout_squared = s.bailout * s.bailout;
  o.julia = s.map.julia;
  o.julia_re = s.map.julia_c.re;
  o.julia_im = s.map.julia_c.im;
  o.seed_at_pixel = s.inputs.seed == SeedMode::kPixel;
  o.seed_re = s.inputs.seed_point.re;
  o.seed_im = s.inputs.seed_point.im;
  o.epsilon = s.inputs.epsilon;
  o.est_scale = s.inputs.est_scale;
  return o;
}

OrbitEngine::OrbitEngine(PluginLibrary library) : library_(std::move(library)) {}

void OrbitEngine::SetHistories(std::size_t stride) {
  state_.hist_a = history_.data();
  state_.hist_b = history_.data() + stride;
  state_.hist_c = history_.data() + 2 * stride;
  state_.hist_d = history_.data() + 3 * stride;
}

void OrbitEngine::Prepare(const OrbitSetup &setup) {
  // The histories follow the longest orbit asked for, and shrink again when
  // a much shorter render follows a long one.
  const std::size_t stride = static_cast<std::size_t>(setup.maxiter) + 1;
  // With 1001 entries held per array, a maxiter of 249 gives 4 * 250 < 1001 and shrinks them; 250
  // gives 1004 and keeps them.
  const std::size_t current = history_.size() / 4;
  if (stride > current || stride * 4 < current) {
    history_.assign(4 * stride, 0.0);
    history_.shrink_to_fit();
  }
  // Uses the spacing really held, which may exceed stride, and renews the record's pointers after
  // a reallocation.
  SetHistories(history_.size() / 4);

  if (setup.method != bound_method_) {
    if (setup.method < 0 || setup.method >= library_.total())
      throw RenderError(ErrorKind::kBadMethod,
                        library_.path().string() + ": method " + std::to_string(setup.method) +
                            " is outside 0 to " + std::to_string(library_.total() - 1));
    method_ = &library_.method(setup.method);
    // Cleared until the binding is complete: if it fails below, the next Prepare binds again
    // instead of taking a half-bound record as ready.
    bound_method_ = -1;
    finish_slot_ = BindMethod(*method_, state_);
    if (finish_slot_ == nullptr)
      throw RenderError(ErrorKind::kBrokenPlugin, library_.path().string() + ": method " +
                                                      std::to_string(setup.method) +
                                                      " installs no finish routine");
    bound_method_ = setup.method;
    code_owners::NoteMethod(library_.owner_slot(), setup.method, method_->begin, method_->step,
                            state_.*finish_slot_);
  }

  julia_ = setup.julia;
  julia_re_ = setup.julia_re;
  julia_im_ = setup.julia_im;
  seed_at_pixel_ = setup.seed_at_pixel;
  seed_re_ = setup.seed_re;
  seed_im_ = setup.seed_im;
  epsilon_ = setup.epsilon;
  est_scale_ = setup.est_scale;
  bailout_squared_ = setup.bailout_squared;
  maxiter_ = setup.maxiter;
}

} // namespace orbitshade
