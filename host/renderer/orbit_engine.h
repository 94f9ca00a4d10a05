// SPDX-License-Identifier: MIT
// One worker's plug-in instance, record and history arrays, and the orbit
// loop that drives a method by the plug-in calling protocol.
#pragma once

#include <cstdint>
#include <vector>

#include "orbitshade/plugin_abi.h"
#include "plugin_library.h"
#include "render_params.h"

namespace orbitshade {

struct OrbitOutputs {
  double out_x;
  double out_y;
  double total;
};

// Each worker's engine has cache lines of its own: the record is written at
// every step, and a neighbour's writes would otherwise stall it.
class alignas(64) OrbitEngine {
public:
  // Binds the method once on this engine's record. `library` must be an
  // instance no other thread runs orbits in. Throws CommandError.
  OrbitEngine(PluginLibrary library, const RenderParams &params);
  OrbitEngine(OrbitEngine &&) noexcept = default;

  // One orbit for the point (re, im) of the plane: begin, a step per
  // iteration from 0, and the finish with the iteration count.
  OrbitOutputs Run(double re, double im);

  std::uint64_t iterations() const { return iterations_; }

private:
  PluginLibrary library_;
  const MethodEntry *method_;
  OrbitRoutine OrbitState::*finish_slot_;
  OrbitState state_{};
  std::vector<double> history_; // four arrays of maxiter + 1 entries

  bool julia_;
  double julia_re_, julia_im_;
  bool seed_at_pixel_;
  double seed_re_, seed_im_;
  double epsilon_, est_scale_;
  double bailout_squared_;
  int32_t maxiter_;
  std::uint64_t iterations_ = 0;
};

} // namespace orbitshade
