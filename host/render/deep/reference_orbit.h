// SPDX-License-Identifier: MIT
// Deep views. Doubles resolve a view only while its sample spacing is well
// above their rounding step at the centre; beyond that, perturbation runs
// each orbit as its small difference from one reference orbit at the
// centre, computed once in arbitrary precision (MPFR). The plug-ins still
// see every orbit point as a double.
//
// Reach: every map and its Julia form, widths down to kMinViewWidth
// (description/sample_spacing.h). While the sample spacing is a normal
// double the differences are plain doubles; below, they keep an exponent of
// their own (engine/wide_lanes.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_control.h"
#include "description/orbit_path.h"
#include "description/sample_spacing.h"
#include "description/scene.h"

namespace orbitshade {

// Doubles a reference orbit holds per point: Z, and for degree 2 also 2Z,
// which saves the perturbed step two additions an iteration.
inline constexpr int ReferenceStride(int power) { return power == 2 ? 4 : 2; }

// The orbit every pixel of a perturbed view is a difference from, rounded to
// doubles: per point re, im, then for degree 2 2re, 2im (ReferenceStride).
struct ReferenceOrbit {
  // From the centre: 0 for the Mandelbrot forms, the centre for Julia.
  std::vector<double> main;
  int main_length = 0; // its last index: where it escaped, or maxiter
  // Where an orbit continues when it comes closer to 0 than to the reference:
  // an orbit through 0, the main one itself for the Mandelbrot forms, the
  // orbit of 0 for Julia.
  std::vector<double> rebase_orbit;
  int rebase_length = 0;
  bool rebase_is_main = true;
  int stride = 2; // doubles per point
  int precision_bits = 0;
  double seconds = 0; // the time it took

  const double *Rebase() const { return rebase_is_main ? main.data() : rebase_orbit.data(); }
  int RebaseLength() const { return rebase_is_main ? main_length : rebase_length; }
};

// The MPFR precision the reference orbit of `scene` is computed with.
int ReferencePrecision(const Scene &scene);

// Computes the reference orbit of a view (its centre, map, maxiter and
// bailout), reporting iterations as the kReference phase. Throws RenderError:
// cancelled, or a map without perturbation.
std::shared_ptr<const ReferenceOrbit> ComputeReferenceOrbit(const Scene &scene, std::stop_token stop = {},
                                                            ProgressObserver *progress = nullptr);

// The iteration at which the orbit of the point (offset_re, offset_im)
// away from the view's centre escapes, computed as a reference orbit is, in
// the view's precision; `limit` when it has not escaped by then. The offset
// is wide, as a deep view's samples lie below the doubles. Throws
// RenderError: cancelled, or a map without perturbation.
int EscapeIteration(const Scene &scene, const WideDouble &offset_re, const WideDouble &offset_im, int limit,
                    std::stop_token stop = {});

// Everything ComputeReferenceOrbit reads of `scene`, exactly: two scenes
// with the same key have the same reference orbit, bit for bit.
std::string ReferenceOrbitKey(const Scene &scene);

// Bytes the reference orbit of `scene` holds.
double ReferenceOrbitBytes(const Scene &scene);

} // namespace orbitshade
