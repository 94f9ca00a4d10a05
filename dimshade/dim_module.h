// SPDX-License-Identifier: MIT
// The iteration-dimension routines and their module values. The values live
// at file level, are 0.0 at load and persist between orbits; they are shared
// by every record, so one loaded library serves one orbit at a time.
#pragma once

#include "fp_math.h"
#include "isa_paths.h"
#include "orbitshade/plugin_abi.h"

// The library's own symbols are hidden (-fvisibility=hidden), but a
// declaration alone would still be reached through the GOT: said here, the
// steps read the module values directly.
#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace dimshade {

// The iteration count the estimate works with, and its log divisor.
extern double dN;
extern double dNegLogN;

// Dimension values of x and y and their complements to 2.
extern double dFDx;
extern double dFDy;
extern double dFDx_0;
extern double dFDy_0;

void DimBegin(OrbitState *state);
void DimStep(OrbitState *state);
ORBITSHADE_DECLARE_ROUTINE_PATHS(DimStep)
// DimStep one component at a time; DimStep gives the same bits with both
// components side by side.
void DimStepScalar(OrbitState *state);

// Turns the orbit's sums into means and spreads in place and derives the
// four dimension values. The library is built with one of two versions.
void DimEstimate(OrbitState *state);

void DimFinish1(OrbitState *state);
void DimFinish2(OrbitState *state);
void DimFinish3(OrbitState *state);
void DimFinish4(OrbitState *state);
void DimFinish5(OrbitState *state);
void DimFinish6(OrbitState *state);

// The sine as the original's hardware sine behaved: a finite argument of
// magnitude 2^63 or more yields 0.0.
double BoundedSine(double argument);

// The exponent mapping shared by both estimates: symmetric about 0.5 and
// continuous there; NaN takes the second branch.
inline double MapExponent(double r) { return r <= 0.5 ? 1 / (1 - r) : 1 / r; }

// The raw exponent of one component, on the log scale of the orbit length.
inline double RawExponent(double max, double min, double spread) {
  return orbitshade::Log((max - min) / (spread * dN)) / dNegLogN;
}

} // namespace dimshade

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
