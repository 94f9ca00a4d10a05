// SPDX-License-Identifier: MIT
// The header compiles as C++ too; the C translation unit beside this one
// proves it for C. The offsets themselves are asserted in the header.
#include <gtest/gtest.h>

#include "orbitshade/plugin_abi.h"

extern "C" int orbitshade_abi_header_compiles_as_c(void);

namespace {

TEST(AbiHeader, CompilesAsCAndCxxWithOneLayout) {
  EXPECT_EQ(orbitshade_abi_header_compiles_as_c(), 144);
  EXPECT_EQ(sizeof(OrbitState), sizeof(void *) == 4 ? 600u : 608u);
}

} // namespace
