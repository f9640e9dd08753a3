# Google Benchmark for bench/, built in Release inside the build tree from
# Debian's source package (Debian's libbenchmark is built without NDEBUG and
# warns on every run that its timings may be affected). Target:
# tessaril_benchmark (the library and benchmark_main's headers).
# GIT_VERSION=0.0.0 makes it take its version from its own project().
# With TESSARIL_BENCHMARK_FROM_SOURCE=OFF the installed package is used.
option(TESSARIL_BENCHMARK_FROM_SOURCE "Build Google Benchmark in Release from Debian's source package" ON)

if(NOT TESSARIL_BENCHMARK_FROM_SOURCE)
  find_package(benchmark REQUIRED)
  add_library(tessaril_benchmark INTERFACE)
  target_link_libraries(tessaril_benchmark INTERFACE benchmark::benchmark)
  return()
endif()

include(ExternalProject)
set(_bm_root ${CMAKE_BINARY_DIR}/benchmark-library)
set(_bm_prefix ${_bm_root}/install)
file(MAKE_DIRECTORY ${_bm_prefix}/include ${_bm_prefix}/lib)

ExternalProject_Add(benchmark_library
  PREFIX ${_bm_root}
  DOWNLOAD_COMMAND ${PROJECT_SOURCE_DIR}/cmake/scripts/debian-source.sh benchmark ${_bm_root}/fetch
  SOURCE_DIR ${_bm_root}/fetch/src
  UPDATE_COMMAND "" PATCH_COMMAND ""
  CMAKE_ARGS
    -G ${CMAKE_GENERATOR}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_INSTALL_PREFIX=${_bm_prefix}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DGIT_VERSION=0.0.0
    -DBENCHMARK_ENABLE_TESTING=OFF
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF
    -DBENCHMARK_ENABLE_WERROR=OFF
    -DBENCHMARK_ENABLE_LTO=OFF
    -DBENCHMARK_INSTALL_DOCS=OFF
    -DBENCHMARK_ENABLE_LIBPFM=OFF
  BUILD_BYPRODUCTS ${_bm_prefix}/lib/libbenchmark.a
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

add_library(tessaril_benchmark STATIC IMPORTED GLOBAL)
set_target_properties(tessaril_benchmark PROPERTIES
  IMPORTED_LOCATION ${_bm_prefix}/lib/libbenchmark.a
  INTERFACE_INCLUDE_DIRECTORIES ${_bm_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS BENCHMARK_STATIC_DEFINE
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_dependencies(tessaril_benchmark benchmark_library)
