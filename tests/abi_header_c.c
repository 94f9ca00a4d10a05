/* SPDX-License-Identifier: MIT */
/* The ABI header compiles as C at full warnings, and its offset assertions
 * hold for this target. */
#include "orbitshade/plugin_abi.h"

int orbitshade_abi_header_compiles_as_c(void) {
  OrbitState state = {0};
  MethodEntry entry = {0};
  (void)entry;
  return (int)sizeof state.host_reserved_32;
}
