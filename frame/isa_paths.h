// SPDX-License-Identifier: MIT
// Routines built twice on native x86-64, for SSE2 and for AVX2 (no FMA, no
// contraction), the dynamic loader choosing one when it relocates the
// library: an indirect function, so Info's rows hold the chosen routine's
// address and a call costs what it did. The 32-bit targets have SSE2 alone.
#pragma once

#include "isa_choice.h"
#include "orbitshade/plugin_abi.h"

#if defined(ORBITSHADE_AVX2_PATHS)
#define ORBITSHADE_AVX2_ROUTINES 1
#endif

// The code a routine's two builds share, inlined into each.
#define ORBITSHADE_ROUTINE_BODY inline __attribute__((always_inline))

#if defined(ORBITSHADE_AVX2_ROUTINES)
// NAME as SSE2 or AVX2, whichever Avx2Active() picks, decided once. The
// resolver runs while the library is relocated, after the C library (and
// the library's own references to it: it is linked -z now).
#define ORBITSHADE_CHOSEN_ROUTINE(NAME, SSE2, AVX2)                                          \
  extern "C" OrbitRoutine NAME##Resolve() { return orbitshade::Avx2Active() ? AVX2 : SSE2; } \
  void NAME(OrbitState *) __attribute__((ifunc(#NAME "Resolve")));
// NAME##Sse2 and NAME##Avx2 from BODY, and NAME as the one of them the
// process runs.
#define ORBITSHADE_ROUTINE_PATHS(NAME, BODY)                                                \
  void NAME##Sse2(OrbitState *state) { BODY(state); }                                     \
  __attribute__((target("avx2"))) void NAME##Avx2(OrbitState *state) { BODY(state); }     \
  ORBITSHADE_CHOSEN_ROUTINE(NAME, NAME##Sse2, NAME##Avx2)
// The two builds by name, for the tests that hold them to each other.
#define ORBITSHADE_DECLARE_ROUTINE_PATHS(NAME)                                              \
  void NAME##Sse2(OrbitState *state);                                                      \
  void NAME##Avx2(OrbitState *state);
#else
#define ORBITSHADE_ROUTINE_PATHS(NAME, BODY)                                                \
  void NAME(OrbitState *state) { BODY(state); }
#define ORBITSHADE_DECLARE_ROUTINE_PATHS(NAME)
#endif
