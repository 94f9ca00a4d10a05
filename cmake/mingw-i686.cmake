# SPDX-License-Identifier: MIT
# 32-bit Windows with mingw-w64, tests run under Wine. SSE2 arithmetic
# throughout; the incoming stack is only assumed 4-byte aligned, as a
# 32-bit Windows host guarantees no more.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# The POSIX thread model's compilers: GoogleTest needs std::mutex, and the C
# and C++ drivers must agree on the runtime directories they link from.
find_program(CMAKE_C_COMPILER NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc-12-posix
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES i686-w64-mingw32-g++-posix REQUIRED)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(ORBITSHADE_X86_32_FLAGS "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
set(CMAKE_C_FLAGS_INIT "${ORBITSHADE_X86_32_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORBITSHADE_X86_32_FLAGS}")
# Also as the compilers' own first arguments: a CMAKE_C_FLAGS of the user's
# replaces the _INIT flags, and would bring back x87 arithmetic.
set(CMAKE_C_COMPILER_ARG1 "${ORBITSHADE_X86_32_FLAGS}")
set(CMAKE_CXX_COMPILER_ARG1 "${ORBITSHADE_X86_32_FLAGS}")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
