# The library is compiled once per variant: the product library with the
# chosen backend, and a static library on the simulated platform that the
# tests link directly.

if(APPLE)
  set(_drel_default_backend coreaudio)
elseif(WIN32)
  set(_drel_default_backend wasapi)
else()
  set(_drel_default_backend pulse)
endif()
set(DREL_BACKEND ${_drel_default_backend} CACHE STRING
    "Platform backend of the library: coreaudio, pulse, wasapi or simulated")
set_property(CACHE DREL_BACKEND PROPERTY STRINGS coreaudio pulse wasapi simulated)

set(_src ${PROJECT_SOURCE_DIR}/src)
set(DREL_CORE_SOURCES
  ${_src}/interface/context.cpp
  ${_src}/interface/error_text.cpp
  ${_src}/interface/lifecycle.cpp
  ${_src}/interface/running_fault.cpp
  ${_src}/samples/ring.cpp
  ${_src}/samples/downmix.cpp
  ${_src}/samples/io_callback.cpp
  ${_src}/setup/create.cpp
  ${_src}/setup/follow.cpp
)
set(DREL_SIMULATED_SOURCES ${_src}/setup/simulated/platform_simulated.cpp ${_src}/setup/random_uuid.cpp)

# The sample path is the hot loop: -O3 lets the downmix vectorise across
# frames (exact add order kept: no fast-math).
set_source_files_properties(${_src}/samples/downmix.cpp
  PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-O3>")

if(DREL_BACKEND STREQUAL "simulated")
  set(DREL_BACKEND_SOURCES ${DREL_SIMULATED_SOURCES})
  set(DREL_BACKEND_LIBS Threads::Threads)
elseif(DREL_BACKEND STREQUAL "pulse")
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBPULSE IMPORTED_TARGET libpulse)
  endif()
  if(NOT LIBPULSE_FOUND)
    message(FATAL_ERROR "DREL_BACKEND=pulse needs the PulseAudio client library: "
                        "apt-get install libpulse-dev pkg-config")
  endif()
  set(DREL_BACKEND_SOURCES ${_src}/setup/pulse/platform_pulse.cpp ${_src}/setup/pulse/server_link.cpp
                           ${_src}/setup/pulse/fork_generation.cpp
                           ${_src}/setup/random_uuid.cpp)
  set(DREL_BACKEND_LIBS PkgConfig::LIBPULSE)
elseif(DREL_BACKEND STREQUAL "coreaudio")
  if(NOT APPLE)
    message(FATAL_ERROR "DREL_BACKEND=coreaudio needs macOS and its Core Audio framework; "
                        "on Linux use pulse or simulated (scripts/check-macos compile-checks it)")
  endif()
  enable_language(OBJCXX)
  set(DREL_BACKEND_SOURCES ${_src}/setup/coreaudio/platform_coreaudio.mm)
  set_source_files_properties(${_src}/setup/coreaudio/platform_coreaudio.mm PROPERTIES COMPILE_OPTIONS -fobjc-arc)
  set(DREL_BACKEND_LIBS "-framework CoreAudio" "-framework CoreFoundation" "-framework Foundation")
elseif(DREL_BACKEND STREQUAL "wasapi")
  if(NOT WIN32)
    message(FATAL_ERROR "DREL_BACKEND=wasapi needs Windows (or a cross build: "
                        "--toolchain cmake/toolchains/mingw-w64-x86_64.cmake)")
  endif()
  set(_w ${_src}/setup/wasapi)
  set(DREL_BACKEND_SOURCES ${_w}/platform_wasapi.cpp ${_w}/endpoint.cpp ${_w}/capture_loop.cpp
                           ${_src}/setup/random_uuid.cpp)
  set(DREL_BACKEND_LIBS ole32 avrt ksuser Threads::Threads)
else()
  message(FATAL_ERROR "DREL_BACKEND must be coreaudio, pulse, wasapi or simulated, not '${DREL_BACKEND}'")
endif()
message(STATUS "drel backend: ${DREL_BACKEND}")

find_package(Threads REQUIRED)

function(drel_add_library target type)
  add_library(${target} ${type} ${ARGN})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                              $<INSTALL_INTERFACE:include>
                                       PRIVATE ${_src})
  if(WIN32 AND type STREQUAL "SHARED")
    # drel.dll: the .def file names the exports; the import library comes with it.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/drel.def)
    target_compile_definitions(${target} PRIVATE DREL_BUILDING)
    set_target_properties(${target} PROPERTIES PREFIX "") # drel.dll, not libdrel.dll
  elseif(WIN32)
    target_compile_definitions(${target} PUBLIC DREL_STATIC)
  endif()
  if(type STREQUAL "SHARED" AND APPLE)
    target_link_options(${target} PRIVATE
                        -Wl,-exported_symbols_list,${PROJECT_SOURCE_DIR}/cmake/exports.exp)
  elseif(type STREQUAL "SHARED" AND NOT WIN32)
    # Hidden visibility covers our code; the version script also keeps
    # template statics of the C++ library from leaking out as unique symbols.
    target_link_options(${target} PRIVATE -Wl,--no-undefined
                        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
endfunction()

# The product: libdrel.so.0, exporting only the drel_ functions.
drel_add_library(drel SHARED ${DREL_CORE_SOURCES} ${DREL_BACKEND_SOURCES})
target_link_libraries(drel PRIVATE ${DREL_BACKEND_LIBS})
set_target_properties(drel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
add_library(drel::drel ALIAS drel)

# For tests: the whole library on the simulated platform, internals visible.
drel_add_library(drel_core STATIC ${DREL_CORE_SOURCES} ${DREL_SIMULATED_SOURCES})
target_include_directories(drel_core PUBLIC ${_src})
target_link_libraries(drel_core PUBLIC Threads::Threads)

# A shared library on the simulated platform, for tests of the public surface
# when the product uses a real backend.
if(DREL_BACKEND STREQUAL "simulated")
  add_library(drel_simulated ALIAS drel)
else()
  drel_add_library(drel_simulated SHARED ${DREL_CORE_SOURCES} ${DREL_SIMULATED_SOURCES})
  target_link_libraries(drel_simulated PRIVATE Threads::Threads)
  set_target_properties(drel_simulated PROPERTIES OUTPUT_NAME drel-simulated)
endif()
