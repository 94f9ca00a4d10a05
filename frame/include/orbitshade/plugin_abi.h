/* SPDX-License-Identifier: MIT */
/*
 * The binary interface between an orbit-colouring plug-in and its host.
 *
 * A plug-in is a dynamic library that exports exactly two data symbols:
 *
 *   Info   an array of MethodEntry rows, row 0 first, with no terminator row;
 *   Total  a 32-bit count of those rows.
 *
 * Total reads 0 until the library has received its process-attach
 * notification (on ELF: until its load-time constructor has run, which is
 * before dlopen returns). Hosts must bound every walk of Info by Total: the
 * word after the last row is unrelated data and is not always zero.
 *
 * Every routine reachable from a row or from a hook slot takes the address of
 * the host's OrbitState, returns nothing and leaves its results in that
 * record. The calling protocol for one orbit:
 *
 *   1. bind(state)      once per record when a method is chosen; stores the
 *                       method's finish routine into the library's hook slot
 *                       (finish_a or finish_b) and writes no other byte.
 *   2. begin(state)     once, before the orbit's first step.
 *   3. step(state)      once per iteration, with x, y and iteration (0, 1, 2,
 *                       ...) in place.
 *   4. finish(state)    through the hook slot, once, with iteration set to the
 *                       orbit's number of iterations.
 *
 * Threading: a loaded library keeps per-orbit values at module level and
 * takes no locks. Between a begin and its finish no other orbit may enter
 * the same loaded library, and only one thread may call it at a time. A host
 * that renders in parallel needs one loaded instance per worker.
 *
 * Ownership: the host allocates and frees the record and the history arrays;
 * the library never keeps the record's address beyond a call. The texts and
 * the table stay valid while the library is loaded.
 *
 * The layout below is fixed by byte offset and does not depend on the
 * compiler's alignment rules: every field sits right where the previous one
 * (or a named reserved block) ends, so the i386 System V rule that aligns a
 * double to 4 bytes inside a struct changes nothing. The offsets are asserted
 * at the end of this header for both pointer widths.
 */
#ifndef ORBITSHADE_PLUGIN_ABI_H
#define ORBITSHADE_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ORBITSHADE_CALL __cdecl
#else
#define ORBITSHADE_CALL
#endif

/* For plug-in authors: marks the two data symbols for export. Windows builds
 * name their exports in a module-definition file and need nothing here. */
#if defined(_WIN32)
#define ORBITSHADE_EXPORT
#else
#define ORBITSHADE_EXPORT __attribute__((visibility("default")))
#endif

#define ORBITSHADE_INFO_SYMBOL "Info"
#define ORBITSHADE_TOTAL_SYMBOL "Total"

#if UINTPTR_MAX == 0xFFFFFFFFu
#define ORBITSHADE_ABI_POINTER_BITS 32
#else
#define ORBITSHADE_ABI_POINTER_BITS 64
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrbitState OrbitState;

/* Every bind, begin, step and finish routine has this type. */
typedef void(ORBITSHADE_CALL *OrbitRoutine)(OrbitState *state);

/* One row of Info: 20 bytes on 32-bit targets, 40 on 64-bit ones. */
typedef struct MethodEntry {
  OrbitRoutine bind;  /* installs the method's finish routine into the record */
  OrbitRoutine begin; /* orbit start */
  OrbitRoutine step;  /* one iteration */
  const char *title;  /* NUL-terminated display text, stored with its blanks */
  const char *note;   /* NUL-terminated second text */
} MethodEntry;

/*
 * The host's per-orbit record. Roles: input (host writes, no library does),
 * result (left for the host), scratch (a library's last working value),
 * written only (set at orbit start, read by nobody), hook (bind writes it,
 * the host calls it). The reserved blocks belong to the host: no library
 * reads or writes them, nor anything past the end of the struct.
 */
struct OrbitState {
  double x;      /*   0 input: current orbit point; dimshade-early also reads
                        it at the finish */
  double y;      /*   8 input */
  double seed_x; /*  16 input before begin: trap radius is |(seed_x, seed_y)| */
  double seed_y; /*  24 input before begin */
  uint8_t host_reserved_32[144]; /* 32..175 */
  double tiny_a;   /* 176 written only */
  double tiny_b;   /* 184 written only */
  double mean_c;   /* 192 result: mean of hist_c */
  double mean_d;   /* 200 result: mean of hist_d */
  double mean_a;   /* 208 result: mean of hist_a, or of x (a sum during the
                            dimshade orbit) */
  double mean_b;   /* 216 result */
  double spread_a; /* 224 result: spread of hist_a, or of x (a sum of squares
                            during the dimshade orbit) */
  double spread_b; /* 232 result */
  double min_c;    /* 240 result */
  double max_c;    /* 248 result */
  double min_d;    /* 256 result */
  double max_d;    /* 264 result */
  double dim_a;    /* 272 result: first component's dimension estimate */
  double dim_b;    /* 280 result */
  double dim_c;    /* 288 written only */
  double xtmp;     /* 296 scratch */
  double ytmp;     /* 304 scratch */
  double ztmp;     /* 312 scratch: the trap test quantity */
  double spread_c; /* 320 result */
  double spread_d; /* 328 result */
  uint8_t host_reserved_336[28]; /* 336..363 */
  int32_t int_a; /* 364 written only */
  int32_t int_b; /* 368 written only */
  int32_t int_c; /* 372 written only */
  uint8_t host_reserved_376[24]; /* 376..399 */
  /* 400 input: history arrays for trapshade, each with room for one element
   * more than the largest iteration of any step of the orbit. */
  double *hist_a; /* history of out_x */
  double *hist_b; /* history of out_y */
  double *hist_c; /* history of the folded x */
  double *hist_d; /* history of the folded y */
#if ORBITSHADE_ABI_POINTER_BITS == 32
  uint8_t host_reserved_416[16]; /* 416..431, taken by the pointers on 64-bit */
#endif
  double max_a; /* 432 result */
  double min_a; /* 440 result */
  double max_b; /* 448 result */
  double min_b; /* 456 result */
  uint8_t host_reserved_464[16]; /* 464..479 */
  double epsilon; /* 480 input before begin: trap band half-width */
  uint8_t host_reserved_488[8]; /* 488..495 */
  double total;     /* 496 result: the orbit's colouring value */
  double est_scale; /* 504 input before the finish (dimshade-early) */
  uint8_t host_reserved_512[8]; /* 512..519 */
  double out_x; /* 520 result */
  double out_y; /* 528 result */
  double out_z; /* 536 scratch */
  uint8_t host_reserved_544[28]; /* 544..571 */
  int32_t iteration; /* 572 input: the step's number from 0; the orbit's count
                               at the finish */
  uint8_t host_reserved_576[16]; /* 576..591 */
  OrbitRoutine finish_a; /* 592 hook: written by trapshade's bind */
  OrbitRoutine finish_b; /* 596 (32-bit) or 600 (64-bit) hook: written by the
                            dimshade builds' bind */
};

#ifdef __cplusplus
} /* extern "C" */
#define ORBITSHADE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORBITSHADE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define ORBITSHADE_ASSERT_AT(field, offset)                                    \
  ORBITSHADE_STATIC_ASSERT(offsetof(OrbitState, field) == (offset),            \
                           "OrbitState." #field " must lie at byte " #offset)

ORBITSHADE_ASSERT_AT(x, 0);
ORBITSHADE_ASSERT_AT(y, 8);
ORBITSHADE_ASSERT_AT(seed_x, 16);
ORBITSHADE_ASSERT_AT(seed_y, 24);
ORBITSHADE_ASSERT_AT(host_reserved_32, 32);
ORBITSHADE_ASSERT_AT(tiny_a, 176);
ORBITSHADE_ASSERT_AT(tiny_b, 184);
ORBITSHADE_ASSERT_AT(mean_c, 192);
ORBITSHADE_ASSERT_AT(mean_d, 200);
ORBITSHADE_ASSERT_AT(mean_a, 208);
ORBITSHADE_ASSERT_AT(mean_b, 216);
ORBITSHADE_ASSERT_AT(spread_a, 224);
ORBITSHADE_ASSERT_AT(spread_b, 232);
ORBITSHADE_ASSERT_AT(min_c, 240);
ORBITSHADE_ASSERT_AT(max_c, 248);
ORBITSHADE_ASSERT_AT(min_d, 256);
ORBITSHADE_ASSERT_AT(max_d, 264);
ORBITSHADE_ASSERT_AT(dim_a, 272);
ORBITSHADE_ASSERT_AT(dim_b, 280);
ORBITSHADE_ASSERT_AT(dim_c, 288);
ORBITSHADE_ASSERT_AT(xtmp, 296);
ORBITSHADE_ASSERT_AT(ytmp, 304);
ORBITSHADE_ASSERT_AT(ztmp, 312);
ORBITSHADE_ASSERT_AT(spread_c, 320);
ORBITSHADE_ASSERT_AT(spread_d, 328);
ORBITSHADE_ASSERT_AT(host_reserved_336, 336);
ORBITSHADE_ASSERT_AT(int_a, 364);
ORBITSHADE_ASSERT_AT(int_b, 368);
ORBITSHADE_ASSERT_AT(int_c, 372);
ORBITSHADE_ASSERT_AT(host_reserved_376, 376);
ORBITSHADE_ASSERT_AT(hist_a, 400);
ORBITSHADE_ASSERT_AT(max_a, 432);
ORBITSHADE_ASSERT_AT(min_a, 440);
ORBITSHADE_ASSERT_AT(max_b, 448);
ORBITSHADE_ASSERT_AT(min_b, 456);
ORBITSHADE_ASSERT_AT(host_reserved_464, 464);
ORBITSHADE_ASSERT_AT(epsilon, 480);
ORBITSHADE_ASSERT_AT(host_reserved_488, 488);
ORBITSHADE_ASSERT_AT(total, 496);
ORBITSHADE_ASSERT_AT(est_scale, 504);
ORBITSHADE_ASSERT_AT(host_reserved_512, 512);
ORBITSHADE_ASSERT_AT(out_x, 520);
ORBITSHADE_ASSERT_AT(out_y, 528);
ORBITSHADE_ASSERT_AT(out_z, 536);
ORBITSHADE_ASSERT_AT(host_reserved_544, 544);
ORBITSHADE_ASSERT_AT(iteration, 572);
ORBITSHADE_ASSERT_AT(host_reserved_576, 576);
ORBITSHADE_ASSERT_AT(finish_a, 592);

#if ORBITSHADE_ABI_POINTER_BITS == 32
ORBITSHADE_ASSERT_AT(hist_b, 404);
ORBITSHADE_ASSERT_AT(hist_c, 408);
ORBITSHADE_ASSERT_AT(hist_d, 412);
ORBITSHADE_ASSERT_AT(host_reserved_416, 416);
ORBITSHADE_ASSERT_AT(finish_b, 596);
ORBITSHADE_STATIC_ASSERT(sizeof(OrbitState) == 600, "OrbitState is 600 bytes");
ORBITSHADE_STATIC_ASSERT(sizeof(MethodEntry) == 20, "MethodEntry is 20 bytes");
#else
ORBITSHADE_ASSERT_AT(hist_b, 408);
ORBITSHADE_ASSERT_AT(hist_c, 416);
ORBITSHADE_ASSERT_AT(hist_d, 424);
ORBITSHADE_ASSERT_AT(finish_b, 600);
ORBITSHADE_STATIC_ASSERT(sizeof(OrbitState) == 608, "OrbitState is 608 bytes");
ORBITSHADE_STATIC_ASSERT(sizeof(MethodEntry) == 40, "MethodEntry is 40 bytes");
#endif

ORBITSHADE_STATIC_ASSERT(offsetof(MethodEntry, bind) == 0, "bind is word 0");
ORBITSHADE_STATIC_ASSERT(offsetof(MethodEntry, begin) == sizeof(void *),
                         "begin is word 1");
ORBITSHADE_STATIC_ASSERT(offsetof(MethodEntry, step) == 2 * sizeof(void *),
                         "step is word 2");
ORBITSHADE_STATIC_ASSERT(offsetof(MethodEntry, title) == 3 * sizeof(void *),
                         "title is word 3");
ORBITSHADE_STATIC_ASSERT(offsetof(MethodEntry, note) == 4 * sizeof(void *),
                         "note is word 4");
ORBITSHADE_STATIC_ASSERT(sizeof(double) == 8 && sizeof(void *) * 8 ==
                             ORBITSHADE_ABI_POINTER_BITS,
                         "IEEE doubles and flat pointers");

#undef ORBITSHADE_ASSERT_AT

#endif /* ORBITSHADE_PLUGIN_ABI_H */
