// SPDX-License-Identifier: MIT
// trapshade's routines and its module values. The module values live at
// file level, are 0.0 at load and persist from call to call and from orbit
// to orbit; they are shared by every record, so one loaded library serves
// one orbit at a time.
#pragma once

#include "isa_paths.h"
#include "orbitshade/plugin_abi.h"

// The library's own symbols are hidden (-fvisibility=hidden), but a
// declaration alone would still be reached through the GOT: said here, the
// steps read the module values directly.
#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace trapshade {

// The trap band, computed once per orbit by TrapBegin.
extern double limit;
extern double dStrands_HI;
extern double dStrands_LO;

// The current step's folded and bounded coordinates, side by side so that
// a step stores both at once.
struct FoldedTemps {
  double xtemp, ytemp;
};
extern FoldedTemps temps;

// Scratch of the finish statistics.
extern double dStatN;
extern double dStatLogN;
extern double dStatRatio;
extern double dStatX;
extern double dStatY;

void TrapBegin(OrbitState *state);

void TrapStep1(OrbitState *state);
void TrapStep2(OrbitState *state);
void TrapStep3(OrbitState *state);
void TrapStep4(OrbitState *state);
void TrapStep5(OrbitState *state);
void TrapStep6(OrbitState *state);
void TrapStep7(OrbitState *state);
void TrapStep8(OrbitState *state);
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep1)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep2)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep3)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep4)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep5)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep6)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep7)
ORBITSHADE_DECLARE_ROUTINE_PATHS(TrapStep8)

// Native x86-64 builds carry a second finish for processors with AVX2;
// the 32-bit targets have SSE2 alone.
#if defined(__x86_64__) && !defined(_WIN32)
#define TRAPSHADE_FOUR_WIDE 1
#endif

void TrapFinish(OrbitState *state);
// TrapFinish one pair of series at a time, as the two statistics routines
// run. TrapFinish gives the same bits with the four series side by side:
// two to an SSE2 register (TrapFinishPairs), or all four in one AVX2
// register (TrapFinishFourWide) where the processor has it.
void TrapFinishScalar(OrbitState *state);
#if defined(__SSE2__)
void TrapFinishPairs(OrbitState *state);
#endif
#if defined(TRAPSHADE_FOUR_WIDE)
void TrapFinishFourWide(OrbitState *state);
#endif
void TrapStatsOut(OrbitState *state);
void TrapStatsTemp(OrbitState *state);

} // namespace trapshade

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
