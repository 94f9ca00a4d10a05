/* SPDX-License-Identifier: MIT */
/*
 * nearshade: a minimal colouring plug-in to start from. Row 0 is "none ",
 * as in every table; row 1 colours an orbit by how far from the origin it
 * stays on average and how near it comes.
 *
 * The contract (orbitshade/plugin_abi.h): export Info and Total and
 * nothing else; bind stores the finish routine into one hook slot and
 * writes no other byte; begin, step and finish write only result, scratch
 * and written-only fields; no allocation, files or threads; begin resets
 * every value the orbit's steps and finish share.
 */
#include <math.h>

#include "orbitshade/plugin_abi.h"

/* Values the routines of one orbit share. A host that renders in parallel
 * loads one instance per worker, so one orbit at a time uses them. */
static double distance_sum;
static double nearest;

static void NoneFinish(OrbitState *state) {
  state->out_x = 0.0;
  state->out_y = 0.0;
  state->total = 0.0;
}

static void NoneBind(OrbitState *state) { state->finish_a = NoneFinish; }

static void Nothing(OrbitState *state) { (void)state; }

static void NearFinish(OrbitState *state) {
  /* iteration holds the orbit's number of iterations here. */
  state->out_x = state->iteration > 0 ? distance_sum / state->iteration : 0.0;
  state->out_y = nearest;
  state->total = (state->out_x + state->out_y) / 2.0;
}

static void NearBind(OrbitState *state) { state->finish_a = NearFinish; }

static void NearBegin(OrbitState *state) {
  (void)state;
  distance_sum = 0.0;
  nearest = HUGE_VAL;
}

static void NearStep(OrbitState *state) {
  const double d = sqrt(state->x * state->x + state->y * state->y);
  distance_sum += d;
  if (d < nearest)
    nearest = d;
}

ORBITSHADE_EXPORT const MethodEntry Info[] = {
    {NoneBind, Nothing, Nothing, "none ", " "},
    {NearBind, NearBegin, NearStep, "mean distance, nearest distance ", " "},
};

ORBITSHADE_EXPORT int32_t Total = sizeof Info / sizeof Info[0];
