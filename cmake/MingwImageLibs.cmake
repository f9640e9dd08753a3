# Static libpng and libjpeg(-turbo) for the mingw build of JUCE, built from
# Debian's source packages (Debian's JUCE has its bundled copies removed and
# Debian ships no mingw builds of them), and zlib from libz-mingw-w64-dev.
# Targets: tessaril_mingw_png, tessaril_mingw_jpeg, tessaril_mingw_zlib.
include(ExternalProject)

set(_img_root ${CMAKE_BINARY_DIR}/mingw-image-libs)
set(_img_prefix ${_img_root}/install)
set(_img_fetch ${PROJECT_SOURCE_DIR}/cmake/scripts/debian-source.sh)
file(MAKE_DIRECTORY ${_img_prefix}/include ${_img_prefix}/lib)

find_library(TESSARIL_MINGW_ZLIB NAMES libz.a REQUIRED)
find_path(TESSARIL_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(tessaril_mingw_zlib STATIC IMPORTED GLOBAL)
set_target_properties(tessaril_mingw_zlib PROPERTIES
  IMPORTED_LOCATION ${TESSARIL_MINGW_ZLIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TESSARIL_MINGW_ZLIB_INCLUDE})

set(_img_cmake_args
  -G ${CMAKE_GENERATOR}
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${_img_prefix}
  -DCMAKE_INSTALL_LIBDIR=${_img_prefix}/lib
  -DCMAKE_INSTALL_INCLUDEDIR=${_img_prefix}/include
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

ExternalProject_Add(mingw_libjpeg
  PREFIX ${_img_root}/libjpeg
  DOWNLOAD_COMMAND ${_img_fetch} libjpeg-turbo ${_img_root}/libjpeg/fetch
  SOURCE_DIR ${_img_root}/libjpeg/fetch/src
  UPDATE_COMMAND "" PATCH_COMMAND ""
  CMAKE_ARGS ${_img_cmake_args}
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
    -DWITH_JAVA=OFF
  BUILD_BYPRODUCTS ${_img_prefix}/lib/libjpeg.a
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

ExternalProject_Add(mingw_libpng
  PREFIX ${_img_root}/libpng
  DOWNLOAD_COMMAND ${_img_fetch} libpng1.6 ${_img_root}/libpng/fetch
  SOURCE_DIR ${_img_root}/libpng/fetch/src
  UPDATE_COMMAND "" PATCH_COMMAND ""
  CMAKE_ARGS ${_img_cmake_args}
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
    -DPNG_HARDWARE_OPTIMIZATIONS=OFF -Dld-version-script=OFF
    -DZLIB_LIBRARY=${TESSARIL_MINGW_ZLIB} -DZLIB_INCLUDE_DIR=${TESSARIL_MINGW_ZLIB_INCLUDE}
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON -DSKIP_INSTALL_EXPORT=ON
  BUILD_BYPRODUCTS ${_img_prefix}/lib/libpng16.a
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# JUCE's loader includes jpeglib.h with JPEG_INTERNALS, which needs jpegint.h.
ExternalProject_Add_Step(mingw_libjpeg internal_headers
  COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/jpegint.h ${_img_prefix}/include/
  DEPENDEES install)

add_library(tessaril_mingw_jpeg STATIC IMPORTED GLOBAL)
set_target_properties(tessaril_mingw_jpeg PROPERTIES
  IMPORTED_LOCATION ${_img_prefix}/lib/libjpeg.a
  INTERFACE_INCLUDE_DIRECTORIES ${_img_prefix}/include)

add_library(tessaril_mingw_png STATIC IMPORTED GLOBAL)
set_target_properties(tessaril_mingw_png PROPERTIES
  IMPORTED_LOCATION ${_img_prefix}/lib/libpng16.a
  INTERFACE_INCLUDE_DIRECTORIES ${_img_prefix}/include
  INTERFACE_LINK_LIBRARIES tessaril_mingw_zlib)
# Users of these targets must build after the two projects:
#   add_dependencies(<target> mingw_libjpeg mingw_libpng)
