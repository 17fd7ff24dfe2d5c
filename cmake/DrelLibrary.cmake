# The core (handle, error texts, sample path) is compiled once per variant of
# the library: the product library, and static libraries for the tests.

set(DREL_CORE_SOURCES
  ${PROJECT_SOURCE_DIR}/src/interface/context.cpp
  ${PROJECT_SOURCE_DIR}/src/interface/error_text.cpp
  ${PROJECT_SOURCE_DIR}/src/samples/ring.cpp
  ${PROJECT_SOURCE_DIR}/src/samples/downmix.cpp
  ${PROJECT_SOURCE_DIR}/src/samples/io_callback.cpp
)

# The sample path is the hot loop: -O3 lets the downmix vectorise across
# frames (exact add order kept: no fast-math).
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/src/samples/downmix.cpp
  PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-O3>")

function(drel_target_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                       PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Static core for tests that drive internals directly.
add_library(drel_core STATIC ${DREL_CORE_SOURCES})
drel_target_common(drel_core)
target_include_directories(drel_core PUBLIC ${PROJECT_SOURCE_DIR}/src)

# The product: libdrel.so.0, exporting only the drel_ functions.
add_library(drel SHARED ${DREL_CORE_SOURCES})
drel_target_common(drel)
set_target_properties(drel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
target_link_options(drel PRIVATE -Wl,--no-undefined)
