# SPDX-License-Identifier: MIT
# i386 Linux with the host's multilib compilers. SSE2 arithmetic throughout:
# the x87 unit's extended precision would change results.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ORBITSHADE_X86_32_FLAGS "-m32 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${ORBITSHADE_X86_32_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORBITSHADE_X86_32_FLAGS}")
# Also as the compilers' own first arguments: a CMAKE_C_FLAGS of the user's
# replaces the _INIT flags, and would build 64-bit x87-free code no more.
set(CMAKE_C_COMPILER_ARG1 "${ORBITSHADE_X86_32_FLAGS}")
set(CMAKE_CXX_COMPILER_ARG1 "${ORBITSHADE_X86_32_FLAGS}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()
# The binaries run on this machine: no emulator needed.
set(CMAKE_CROSSCOMPILING_EMULATOR "")
