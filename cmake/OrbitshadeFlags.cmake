# SPDX-License-Identifier: MIT
# Flags every target of the tree shares, as an interface target so that they
# stay target-scoped. Results are compared bit for bit across targets: no
# contraction into fused multiply-adds, and no flag that relaxes IEEE
# semantics. 32-bit x86 toolchains add -msse2 -mfpmath=sse themselves.
add_library(orbitshade_flags INTERFACE)
add_library(orbitshade::flags ALIAS orbitshade_flags)
target_compile_options(orbitshade_flags INTERFACE
  -Wall -Wextra
  $<$<CONFIG:Release,RelWithDebInfo>:-O2>
  -ffp-contract=off)

# Warnings stop the build only where the project asks for it (its presets,
# and so CI): another compiler's new or false warnings must not break a
# user's or a packager's build.
option(ORBITSHADE_WARNINGS_AS_ERRORS "Make compiler warnings errors (the presets do)" OFF)
if(ORBITSHADE_WARNINGS_AS_ERRORS)
  target_compile_options(orbitshade_flags INTERFACE -Werror)
endif()

# What the plug-ins' own code is compiled with: no C++ runtime (they may
# depend on the C library and its maths only), nothing visible but the two
# data symbols, and direct calls inside the library. math-errno is never
# read, so dropping it only lets the square root become one instruction.
add_library(orbitshade_plugin_flags INTERFACE)
target_link_libraries(orbitshade_plugin_flags INTERFACE orbitshade_flags)
target_compile_options(orbitshade_plugin_flags INTERFACE
  -fvisibility=hidden
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden -fno-exceptions -fno-rtti
    -fno-threadsafe-statics>
  -fno-math-errno)
if(NOT WIN32)
  target_compile_options(orbitshade_plugin_flags INTERFACE -fno-semantic-interposition -fno-plt)
endif()

# Sanitizer builds: every target of the tree, plug-ins included.
set(ORBITSHADE_SANITIZE "" CACHE STRING "Sanitizers for the whole tree, e.g. address,undefined")
if(ORBITSHADE_SANITIZE)
  target_compile_options(orbitshade_flags INTERFACE -fsanitize=${ORBITSHADE_SANITIZE}
                         -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_link_options(orbitshade_flags INTERFACE -fsanitize=${ORBITSHADE_SANITIZE})
endif()
# The fuzz target's coverage reaches into the plug-ins.
if(ORBITSHADE_BUILD_FUZZ)
  target_compile_options(orbitshade_plugin_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
