# cmake --install: the versioned library, the header, a CMake package
# (find_package(drel CONFIG) gives drel::drel) and drel.pc for pkg-config.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS drel EXPORT drelTargets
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
configure_file(${PROJECT_SOURCE_DIR}/cmake/drel.pc.in ${PROJECT_BINARY_DIR}/drel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/drel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET drel-capture)
  install(TARGETS drel-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
