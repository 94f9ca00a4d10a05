// SPDX-License-Identifier: MIT
// The mathematical functions of the plug-ins, as the platform's C library
// provides them, and the square root as the correctly rounded instruction.
#pragma once

#include <math.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(_WIN32)
// mingw-w64 links log and sin from an x87 library of its own, and the 32-bit
// runtime's sqrt can round twice. The plug-ins call the system C runtime's
// functions through their import slots instead, as a Windows-built library
// does.
extern "C" {
extern double(__cdecl *const orbitshade_msvcrt_log)(double) __asm__("__imp__log");
extern double(__cdecl *const orbitshade_msvcrt_atan)(double) __asm__("__imp__atan");
extern double(__cdecl *const orbitshade_msvcrt_sin)(double) __asm__("__imp__sin");
}
#endif

namespace orbitshade {

inline double RoundedSqrt(double value) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(value)));
#else
  return __builtin_sqrt(value);
#endif
}

// A constant twice over, 16 bytes, for SSE2 code to load into both halves
// of a register at once.
struct alignas(16) Repeated {
  double value, copy;
  constexpr explicit Repeated(double v) : value(v), copy(v) {}
};

#if defined(__SSE2__)
// One load of the literal. GCC loads a repeated constant as a scalar and
// then broadcasts it, a second instruction and a shuffle, even from an array
// it can see; it cannot look through the asm.
inline __m128d Load(const Repeated &literal) {
  __m128d v;
#if defined(__clang__)
  __asm__("movupd %1, %0" : "=x"(v) : "m"(literal));
#else
  // %v: the VEX form inside AVX code, as GCC's own templates have it.
  __asm__("%vmovupd %1, %0" : "=x"(v) : "m"(literal));
#endif
  return v;
}
#endif

#if defined(_WIN32)
inline double Log(double value) { return orbitshade_msvcrt_log(value); }
inline double ArcTangent(double value) { return orbitshade_msvcrt_atan(value); }
inline double Sine(double value) { return orbitshade_msvcrt_sin(value); }
#else
inline double Log(double value) { return log(value); }
inline double ArcTangent(double value) { return atan(value); }
inline double Sine(double value) { return sin(value); }
#endif

} // namespace orbitshade
