# cmake --install: the versioned library, the header, a CMake package
# (find_package(drel CONFIG) gives drel::drel) and drel.pc for pkg-config.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_drel_installed drel)
if(TARGET drel_align)
  list(APPEND _drel_installed drel_align)
endif()
install(TARGETS ${_drel_installed} EXPORT drelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/drel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/drel)
install(EXPORT drelTargets NAMESPACE drel:: DESTINATION ${_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/drelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/drelConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/drelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/drelConfig.cmake ${PROJECT_BINARY_DIR}/drelConfigVersion.cmake
        DESTINATION ${_cmake_dir})

# Relocatable: the prefix is found from where drel.pc itself lies.
file(RELATIVE_PATH DREL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" DREL_PC_TO_PREFIX "${DREL_PC_TO_PREFIX}")
# On macOS the library's install name is @rpath/libdrel.0.dylib, so a program
# linked through pkg-config also needs a run path to find it at launch.
set(DREL_PC_RPATH "")
if(APPLE)
  set(DREL_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/drel.pc.in ${PROJECT_BINARY_DIR}/drel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/drel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET drel-capture)
  install(TARGETS drel-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The aligner, its header, drel_align.pc and its tool, where they were built;
# the CMake package then also gives drel::drel_align.
if(TARGET drel_align)
  install(FILES ${PROJECT_SOURCE_DIR}/include/drel_align.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/drel_align.pc.in ${PROJECT_BINARY_DIR}/drel_align.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/drel_align.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
if(TARGET drel-align)
  install(TARGETS drel-align RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
