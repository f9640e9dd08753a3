# GoogleTest for the host (Debian's libgtest-dev) and for mingw and the
# 32-bit host build (built from Debian's googletest sources with the build's
# own flags). Windows test programs run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR.

if(WIN32 OR TESSARIL_GTEST_FROM_SOURCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(TESSARIL_GTEST_LIBS gtest gmock)
  set(TESSARIL_GTEST_MAIN gtest_main)
else()
  find_package(GTest REQUIRED)
  set(TESSARIL_GTEST_LIBS GTest::gtest GTest::gmock)
  set(TESSARIL_GTEST_MAIN GTest::gtest_main)
endif()

# A run under emulation (the 32-bit programs under qemu where the kernel
# refuses them, tools/test-all.sh) is several times slower than a native one:
# every test's TIMEOUT in a directory is multiplied by this factor once the
# directory is read. Directories that add tests with add_test() alone call
# tessaril_scale_test_timeouts() themselves.
set(TESSARIL_TEST_TIMEOUT_SCALE 1 CACHE STRING
  "Factor for every test's TIMEOUT (set by tools/test-all.sh for emulated runs)")
if(NOT TESSARIL_TEST_TIMEOUT_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TESSARIL_TEST_TIMEOUT_SCALE must be a whole number from 1, not \"${TESSARIL_TEST_TIMEOUT_SCALE}\"")
endif()

# A scaled TIMEOUT is bounded: a hung test must leave the rest of the run its
# time (tools/test-all.sh keeps the whole run inside CI's limit). A test's own
# TIMEOUT above the bound stays as it is. (Under qemu a third of the driver's
# fault sweep took about 1000 s on a busy machine.)
set(TESSARIL_TEST_TIMEOUT_CAP 2700 CACHE STRING
  "Most seconds a scaled TIMEOUT may reach (TESSARIL_TEST_TIMEOUT_SCALE)")
if(NOT TESSARIL_TEST_TIMEOUT_CAP MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TESSARIL_TEST_TIMEOUT_CAP must be a whole number from 1, not \"${TESSARIL_TEST_TIMEOUT_CAP}\"")
endif()

# Emulated runs also split the heaviest tests into shares that run side by
# side (the whole work still done): the driver's fault sweep by its call
# sites, the brief soak by its simulated time (each share with its own seed).
set(TESSARIL_HEAVY_TEST_SHARES 1 CACHE STRING
  "Shares the fault sweep and the brief soak run in (set by tools/test-all.sh for emulated runs)")

function(tessaril_apply_timeout_scale)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      math(EXPR scaled "${timeout} * ${TESSARIL_TEST_TIMEOUT_SCALE}")
      if(scaled GREATER TESSARIL_TEST_TIMEOUT_CAP)
        set(scaled ${TESSARIL_TEST_TIMEOUT_CAP})
      endif()
      if(scaled LESS timeout)
        set(scaled ${timeout})
      endif()
      set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
    endif()
  endforeach()
endfunction()

# Scales the TIMEOUTs of the current directory's tests when it has been read.
function(tessaril_scale_test_timeouts)
  if(TESSARIL_TEST_TIMEOUT_SCALE EQUAL 1)
    return()
  endif()
  get_property(scheduled DIRECTORY PROPERTY TESSARIL_TIMEOUT_SCALE_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY TESSARIL_TIMEOUT_SCALE_SCHEDULED ON)
    cmake_language(DEFER CALL tessaril_apply_timeout_scale)
  endif()
endfunction()

# tessaril_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [OWN_MAIN] [TIMEOUT s])
# One CTest test per program. Every test carries the labels given (the folder
# it tests); programs built for Windows also carry "wine".
function(tessaril_add_test)
  cmake_parse_arguments(T "OWN_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${TESSARIL_GTEST_LIBS})
  if(NOT T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${TESSARIL_GTEST_MAIN})
  endif()
  tessaril_warnings(${T_NAME})
  set(labels ${T_LABELS})
  if(WIN32)
    list(APPEND labels wine)
    target_link_options(${T_NAME} PRIVATE -static)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  tessaril_scale_test_timeouts()
endfunction()

# tessaril_shard_test(TEST SHARDS n ENV VAR): runs TEST as n tests side by
# side, TEST and TEST_share2 .. TEST_share<n>, the k-th with VAR=k-1/n in its
# environment (the program does its k-th share of the work). For the
# heaviest tests of emulated runs; n 1 leaves TEST alone.
function(tessaril_shard_test test)
  cmake_parse_arguments(S "" "SHARDS;ENV" "" ${ARGN})
  if(NOT S_SHARDS OR S_SHARDS LESS 2)
    return()
  endif()
  get_test_property(${test} LABELS labels)
  get_test_property(${test} TIMEOUT timeout)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "${S_ENV}=0/${S_SHARDS}")
  math(EXPR last "${S_SHARDS} - 1")
  foreach(index RANGE 1 ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${test}_share${number} COMMAND ${test})
    set_tests_properties(${test}_share${number} PROPERTIES
      LABELS "${labels}" TIMEOUT ${timeout} ENVIRONMENT "${S_ENV}=${index}/${S_SHARDS}")
  endforeach()
endfunction()
