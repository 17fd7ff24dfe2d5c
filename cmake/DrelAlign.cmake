# drel_align: the companion library that aligns the reference with the
# microphone. It needs an FFT (kissfft) and a resampler (libsamplerate); without
# them it is left out, and everything else builds as before.
option(DREL_BUILD_ALIGN "Build the drel_align companion library when its dependencies are found" ON)

set(DREL_ALIGN_FOUND FALSE)
if(DREL_BUILD_ALIGN)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(DREL_ALIGN_DEPS IMPORTED_TARGET kissfft-float samplerate)
  endif()
  if(DREL_ALIGN_DEPS_FOUND)
    set(DREL_ALIGN_FOUND TRUE)
  else()
    message(STATUS "drel_align is not built: it needs kissfft and libsamplerate through pkg-config "
                   "(Debian: libkissfft-dev libsamplerate0-dev; Homebrew: kissfft libsamplerate; "
                   "vcpkg: kissfft libsamplerate)")
  endif()
endif()

if(DREL_ALIGN_FOUND)
  set(_align ${PROJECT_SOURCE_DIR}/src/align)
  set(DREL_ALIGN_SOURCES ${_align}/aligner.cpp ${_align}/delay_estimator.cpp
                         ${_align}/delay_tracker.cpp ${_align}/drift_estimator.cpp
                         ${_align}/drift_reader.cpp ${_align}/low_rate.cpp)
  # The per-frame work is arithmetic on short arrays: let it vectorise.
  set_source_files_properties(${DREL_ALIGN_SOURCES}
    PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-O3>")

  # The whole aligner as a static library, for hosts that link it in (the
  # Node.js addon) and for tests of the internals.
  add_library(drel_align_core STATIC ${DREL_ALIGN_SOURCES} ${_align}/align_api.cpp)
  if(WIN32)
    target_compile_definitions(drel_align_core PUBLIC DREL_ALIGN_STATIC)
  endif()
  target_include_directories(drel_align_core PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(drel_align_core PUBLIC PkgConfig::DREL_ALIGN_DEPS)

  # The product: libdrel_align.so.0, exporting only the drel_align_ functions.
  add_library(drel_align SHARED ${DREL_ALIGN_SOURCES} ${_align}/align_api.cpp)
  target_include_directories(drel_align PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                               $<INSTALL_INTERFACE:include>
                                        PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(drel_align PRIVATE PkgConfig::DREL_ALIGN_DEPS)
  set_target_properties(drel_align PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
  if(WIN32)
    target_compile_definitions(drel_align PRIVATE DREL_ALIGN_BUILDING)
    set_target_properties(drel_align PROPERTIES PREFIX "")
  elseif(APPLE)
    target_link_options(drel_align PRIVATE -Wl,-exported_symbol,_drel_align_*)
  else()
    target_link_options(drel_align PRIVATE -Wl,--no-undefined
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/align_exports.map)
    set_property(TARGET drel_align APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/align_exports.map)
  endif()
  add_library(drel::drel_align ALIAS drel_align)
  message(STATUS "drel_align: built (kissfft ${DREL_ALIGN_DEPS_kissfft-float_VERSION}, "
                 "libsamplerate ${DREL_ALIGN_DEPS_samplerate_VERSION})")
endif()
