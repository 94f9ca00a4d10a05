// SPDX-License-Identifier: MIT
// Whether this process runs the AVX2 builds of the routines that have two
// (the plug-ins' steps and trap finish, the host's lane loops), one answer
// for plug-ins and host alike. SSE2 is the baseline and the only build of
// the 32-bit targets.
#pragma once

#if defined(__x86_64__) && !defined(_WIN32) && defined(__GNUC__) && !defined(__clang__)
#define ORBITSHADE_AVX2_PATHS 1
#endif

#if defined(__x86_64__) && !defined(_WIN32) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// glibc 2.36's header spells C's _Bool, which clang's C++ does not know.
#if defined(__cplusplus) && defined(__clang__)
#pragma push_macro("_Bool")
#define _Bool bool
#include <sys/platform/x86.h>
#pragma pop_macro("_Bool")
#else
#include <sys/platform/x86.h>
#endif
#define ORBITSHADE_CPU_FEATURES_OF_GLIBC 1
#endif
#endif

namespace orbitshade {

#if defined(__x86_64__) && !defined(_WIN32)
// The C library's view of the processor: AVX2 there and enabled by the
// system, and not masked by GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2, the
// switch that forces the SSE2 builds everywhere (glibc 2.33 and later;
// before it, the processor decides alone). The plug-ins read no settings:
// the C library read this one when the process started.
inline bool Avx2Active() {
#if defined(ORBITSHADE_CPU_FEATURES_OF_GLIBC)
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#endif
}
#endif

} // namespace orbitshade
