// SPDX-License-Identifier: MIT
// Routines built twice on native x86-64, for SSE2 and for AVX2 (no FMA, no
// contraction), the dynamic loader choosing one when it relocates the
// library: an indirect function, so Info's rows hold the chosen routine's
// address and a call costs what it did. The 32-bit targets have SSE2 alone.
#pragma once

#include "orbitshade/plugin_abi.h"

#if defined(__x86_64__) && !defined(_WIN32) && defined(__GNUC__) && !defined(__clang__)
#define ORBITSHADE_AVX2_ROUTINES 1
#endif

// The code a routine's two builds share, inlined into each.
#define ORBITSHADE_ROUTINE_BODY inline __attribute__((always_inline))

#if defined(ORBITSHADE_AVX2_ROUTINES)
// NAME##Sse2 and NAME##Avx2 from BODY, and NAME as the one of them the
// processor runs. The resolver runs before the library's constructors, so it
// has libgcc read the processor's features itself.
#define ORBITSHADE_ROUTINE_PATHS(NAME, BODY)                                                \
  void NAME##Sse2(OrbitState *state) { BODY(state); }                                     \
  __attribute__((target("avx2"))) void NAME##Avx2(OrbitState *state) { BODY(state); }     \
  extern "C" OrbitRoutine NAME##Resolve() {                                                \
    __builtin_cpu_init();                                                                  \
    return __builtin_cpu_supports("avx2") ? NAME##Avx2 : NAME##Sse2;                       \
  }                                                                                        \
  void NAME(OrbitState *) __attribute__((ifunc(#NAME "Resolve")));
// The two builds by name, for the tests that hold them to each other.
#define ORBITSHADE_DECLARE_ROUTINE_PATHS(NAME)                                              \
  void NAME##Sse2(OrbitState *state);                                                      \
  void NAME##Avx2(OrbitState *state);
#else
#define ORBITSHADE_ROUTINE_PATHS(NAME, BODY)                                                \
  void NAME(OrbitState *state) { BODY(state); }
#define ORBITSHADE_DECLARE_ROUTINE_PATHS(NAME)
#endif
