# SPDX-License-Identifier: MIT
# The list of plug-ins, taken from the targets that build them, for the code
# and scripts that go over every plug-in: a header (orbitshade_plugin_list)
# and build/<preset>/plugins.txt, one name a line.
get_property(orbitshade_plugins GLOBAL PROPERTY ORBITSHADE_PLUGINS)
set(ORBITSHADE_PLUGIN_NAMES "")
foreach(plugin ${orbitshade_plugins})
  string(APPEND ORBITSHADE_PLUGIN_NAMES "    \"${plugin}\",\n")
endforeach()
set(ORBITSHADE_PLUGIN_SUFFIX ${CMAKE_SHARED_MODULE_SUFFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/plugin_list.h.in
               ${PROJECT_BINARY_DIR}/generated/orbitshade/plugin_list.h @ONLY)
list(JOIN orbitshade_plugins "\n" plugin_lines)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/plugins.txt CONTENT "${plugin_lines}\n")

add_library(orbitshade_plugin_list INTERFACE)
target_include_directories(orbitshade_plugin_list INTERFACE ${PROJECT_BINARY_DIR}/generated)
