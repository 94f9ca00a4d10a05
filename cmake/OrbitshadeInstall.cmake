# SPDX-License-Identifier: MIT
# What `cmake --install` gives a host author: the plug-ins, the ABI header,
# a CMake package (orbitshade::abi and one imported target per plug-in, and
# the toolchain files a plug-in author builds the 32-bit targets with) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(ORBITSHADE_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/orbitshade CACHE STRING
    "Where the plug-ins are installed, relative to the prefix")
set(ORBITSHADE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orbitshade)

get_property(orbitshade_plugins GLOBAL PROPERTY ORBITSHADE_PLUGINS)
install(TARGETS ${orbitshade_plugins} EXPORT orbitshadeTargets
        LIBRARY DESTINATION ${ORBITSHADE_INSTALL_PLUGINDIR} COMPONENT plugins
        RUNTIME DESTINATION ${ORBITSHADE_INSTALL_PLUGINDIR} COMPONENT plugins)
set_target_properties(orbitshade_abi PROPERTIES EXPORT_NAME abi)
install(TARGETS orbitshade_abi EXPORT orbitshadeTargets)
install(FILES ${PROJECT_SOURCE_DIR}/frame/include/orbitshade/plugin_abi.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbitshade COMPONENT headers)
install(EXPORT orbitshadeTargets NAMESPACE orbitshade:: DESTINATION ${ORBITSHADE_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orbitshadeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orbitshadeConfig.cmake
  INSTALL_DESTINATION ${ORBITSHADE_INSTALL_CMAKEDIR}
  PATH_VARS ORBITSHADE_INSTALL_PLUGINDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orbitshadeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/orbitshadeConfig.cmake
              ${PROJECT_BINARY_DIR}/orbitshadeConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/i386-linux.cmake
              ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
        DESTINATION ${ORBITSHADE_INSTALL_CMAKEDIR})
# The checkers of the 32-bit targets, where this tree's sibling builds made
# them (make build-i386, make build-win32): `orbitshade check` finds them here.
if(ORBITSHADE_BUILD_HOST AND NOT CMAKE_CROSSCOMPILING)
  foreach(checker i386/bin/orbitshade-checker-i386 win32/bin/orbitshade-checker-win32.exe)
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/build/${checker}
            DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orbitshade OPTIONAL)
  endforeach()
endif()

# The pkg-config file names the prefix it is installed into (--prefix, or
# CMAKE_INSTALL_PREFIX), so it is written when the tree is installed: the
# build leaves the prefix for the install to fill in.
set(ORBITSHADE_PC_PREFIX "@ORBITSHADE_INSTALLED_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbitshade.pc.in ${PROJECT_BINARY_DIR}/orbitshade.pc.in @ONLY)
install(CODE "
  get_filename_component(ORBITSHADE_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/orbitshade.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/orbitshade.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/orbitshade.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
