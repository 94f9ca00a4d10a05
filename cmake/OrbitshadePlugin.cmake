# SPDX-License-Identifier: MIT
# orbitshade_add_plugin(<name> OBJECTS <object-library>...)
#
# Makes the loadable plug-in <name> (<name>.so, or <name>.dll on Windows)
# from the frame and the given object libraries. Only Info and Total are
# exported; the library links against the C library and its maths only, and
# on Windows has its own entry point and no C runtime start-up code.
function(orbitshade_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "OBJECTS")
  add_library(${name} MODULE)
  set_target_properties(${name} PROPERTIES PREFIX "" LINKER_LANGUAGE C)
  target_link_libraries(${name} PRIVATE orbitshade_frame ${ARG_OBJECTS} orbitshade_plugin_flags)
  if(WIN32)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/frame/dll_entry.cpp
                                   ${PROJECT_SOURCE_DIR}/frame/exports.def)
    # The entry point is the library's own; the only imports are USER32's
    # wsprintfA and the system C runtime's maths. libgcc is linked
    # statically in case the compiler needs one of its helpers.
    target_link_options(${name} PRIVATE
      -nostdlib -nostartfiles -Wl,--entry,_DllEntryPoint@12
      -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
      -Wl,--enable-stdcall-fixup -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
    target_link_libraries(${name} PRIVATE user32 msvcrt gcc)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/frame/elf_entry.cpp)
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/frame/exports.map
      -Wl,--as-needed -Wl,-z,now -Wl,-z,relro -static-libgcc)
    # A sanitized plug-in takes its runtime from the executable that loads it.
    if(NOT ORBITSHADE_SANITIZE)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
                 ${PROJECT_SOURCE_DIR}/frame/exports.map)
    target_link_libraries(${name} PRIVATE m)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORBITSHADE_PLUGINS ${name})
endfunction()
