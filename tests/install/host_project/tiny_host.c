/* SPDX-License-Identifier: MIT */
/* Loads two installed plug-ins, runs one orbit of one method of each and
 * prints what came back. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <orbitshade/plugin_abi.h>


/* Returns 0 after printing the row's result and 1 when the library, either symbol or the row is
   missing. A nonzero trap ends the orbit through finish_a, zero through finish_b. */
static int run_orbit(const char *path, int row, int trap) {
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const MethodEntry *info = (const MethodEntry *)dlsym(library, ORBITSHADE_INFO_SYMBOL);
  const int32_t *total = (const int32_t *)dlsym(library, ORBITSHADE_TOTAL_SYMBOL);
  if (!info || !total || row >= *total)
    return 1;
  double history[4][8];
  OrbitState state;
  memset(&state, 0, sizeof state);
  state.seed_x = 1.0;
  state.epsilon = 0.5;
  state.hist_a = history[0];
  state.hist_b = history[1];
  state.hist_c = history[2];
  state.hist_d = history[3];
  const double points[5][2] = {{1.0, -0.5}, {0.3, 0.2}, {-0.75, 0.5}, {2.0, 1.0}, {0.5, 0.5}};
  /* The host never sets finish_a or finish_b: memset left them null, so the row's own calls must
     fill them in before the finish below. */
  info[row].bind(&state);
  info[row].begin(&state);
  for (int i = 0; i < 5; ++i) {
    state.x = points[i][0];
    state.y = points[i][1];
    state.iteration = i;
    info[row].step(&state);
  }
  /* The loop numbered its points 0 to 4, so the finish sees 5, the count of points stepped. */
  state.iteration = 5;
  (trap ? state.finish_a : state.finish_b)(&state);
  /* The table was looked up inside the library, so it is read before dlclose. */
  printf("%d rows; row %d \"%s\": total %.6f\n", *total, row, info[row].title, state.total);
  dlclose(library);
  return 0;
}

int main(void) { return run_orbit(TRAPSHADE_PATH, 2, 1) || run_orbit(DIMSHADE_PATH, 1, 0); }
