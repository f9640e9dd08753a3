# JUCE 7.0.5 from Debian (juce-modules-source), copied into the build tree and
# patched there, compiled into one static library: tessaril_juce.
#
# How it works
#   At configure time the modules listed in TESSARIL_JUCE_MODULES are copied
#   from TESSARIL_JUCE_SOURCE_DIR (default /usr/share/juce/modules) into
#   <build>/juce/modules, and every cmake/patches/*.patch is applied there in
#   file-name order with `patch -p1 --forward`. A patch that does not apply
#   stops the configure with an error. The copy is redone when a patch is
#   added, removed or changed, or when the installed modules change (a stamp
#   file in <build>/juce records both); editing a patch re-runs CMake by itself.
#   JUCE files are never committed: only our patches are.
#
# Adding a patch (how the framework layer is changed)
#   1. Name it NNNN-short-name.patch (NNNN = 4 digits; they apply in order),
#      e.g. 0010-queue-thread-posting.patch.
#   2. Paths are relative to the modules folder, with one leading component
#      (a/ and b/) as `diff -u` or `git diff` writes them:
#          --- a/juce_events/messages/juce_MessageManager.cpp
#          +++ b/juce_events/messages/juce_MessageManager.cpp
#      The easy way: copy <build>/juce/modules to /tmp/a and /tmp/b, edit in b,
#      then `cd /tmp && diff -u a/juce_x/y.cpp b/juce_x/y.cpp > NNNN-name.patch`
#      (or diff -ruN a b for several files). That copy already carries the
#      existing patches, so number the new one after those it builds on.
#      JUCE's sources have CRLF line endings; a diff of copies keeps them (do
#      not let an editor convert the patch). Check with a fresh configure.
#   3. Keep each patch a few lines that call into our own units in
#      framework_adaptations/; the logic lives there, not in JUCE.
#
# Calling our units from patched JUCE code (the hook)
#   tessaril_juce compiles with the source root on its include path, so a
#   patched JUCE file can say (at file scope, outside namespace juce):
#       #include "framework_adaptations/message_queue_thread.h"
#   and tessaril_juce links the static library `framework_adaptations`
#   (defined in framework_adaptations/CMakeLists.txt, which links tessaril_juce
#   back: CMake allows this cycle between static libraries and repeats both on
#   the link line). Every program that links tessaril_juce therefore gets the
#   framework adaptations too.
#
# Using JUCE from our code
#   target_link_libraries(x PRIVATE tessaril_juce) and include the module
#   headers (<juce_gui_extra/juce_gui_extra.h>) or the generated <JuceHeader.h>.
#   The JUCE include path is a SYSTEM one, so -Werror in our targets does not
#   trip over JUCE's own headers.

set(TESSARIL_JUCE_SOURCE_DIR /usr/share/juce/modules CACHE PATH "JUCE 7.0.5 modules folder")
set(TESSARIL_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra)
set(TESSARIL_JUCE_PATCH_DIR ${CMAKE_CURRENT_LIST_DIR}/patches)
set(TESSARIL_JUCE_DIR ${CMAKE_BINARY_DIR}/juce)
set(TESSARIL_JUCE_MODULES_DIR ${TESSARIL_JUCE_DIR}/modules)

if(NOT EXISTS ${TESSARIL_JUCE_SOURCE_DIR}/juce_core/juce_core.h)
  message(FATAL_ERROR "JUCE modules not found in ${TESSARIL_JUCE_SOURCE_DIR}: install juce-modules-source "
                      "(tools/install-deps.sh) or set TESSARIL_JUCE_SOURCE_DIR")
endif()
find_program(TESSARIL_PATCH_EXECUTABLE patch REQUIRED)

# --- what the copy depends on: the installed modules and the patches ----------
file(GLOB TESSARIL_JUCE_PATCHES CONFIGURE_DEPENDS ${TESSARIL_JUCE_PATCH_DIR}/*.patch)
list(SORT TESSARIL_JUCE_PATCHES)
# The glob notices added and removed patches; this notices edited ones.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSARIL_JUCE_PATCHES})
set(_juce_stamp_text "modules:")
foreach(m IN LISTS TESSARIL_JUCE_MODULES)
  set(_h ${TESSARIL_JUCE_SOURCE_DIR}/${m}/${m}.h)
  file(SHA256 ${_h} _sum)
  file(TIMESTAMP ${_h} _time "%s" UTC)
  string(APPEND _juce_stamp_text " ${m}=${_sum}@${_time}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_h})
endforeach()
set(_juce_modules_text "${_juce_stamp_text}")
string(APPEND _juce_stamp_text "\npatches:")
set(_juce_patched_files)
foreach(p IN LISTS TESSARIL_JUCE_PATCHES)
  file(SHA256 ${p} _sum)
  get_filename_component(_name ${p} NAME)
  string(APPEND _juce_stamp_text " ${_name}=${_sum}")
  # The files a patch touches: its "+++ b/<path>" lines.
  file(STRINGS ${p} _plus REGEX "^\\+\\+\\+ ")
  foreach(l IN LISTS _plus)
    string(REGEX REPLACE "^\\+\\+\\+ [^/]*/([^\t ]*).*$" "\\1" _f "${l}")
    list(APPEND _juce_patched_files ${_f})
  endforeach()
endforeach()
string(APPEND _juce_stamp_text "\n")

set(_juce_stamp ${TESSARIL_JUCE_DIR}/stamp.txt)
set(_juce_old_stamp "")
if(EXISTS ${_juce_stamp} AND EXISTS ${TESSARIL_JUCE_MODULES_DIR})
  file(READ ${_juce_stamp} _juce_old_stamp)
endif()

if(NOT _juce_old_stamp STREQUAL _juce_stamp_text)
  message(STATUS "JUCE: copying modules into ${TESSARIL_JUCE_MODULES_DIR} and applying patches")
  set(_juce_old_patched)
  if(EXISTS ${TESSARIL_JUCE_DIR}/patched-files.txt)
    file(STRINGS ${TESSARIL_JUCE_DIR}/patched-files.txt _juce_old_patched)
  endif()
  file(REMOVE ${_juce_stamp})
  # Keep the previously patched files (with their times) to compare below.
  set(_saved ${TESSARIL_JUCE_DIR}/previous)
  file(REMOVE_RECURSE ${_saved})
  foreach(f IN LISTS _juce_old_patched)
    if(EXISTS ${TESSARIL_JUCE_MODULES_DIR}/${f})
      get_filename_component(_d ${_saved}/${f} DIRECTORY)
      file(COPY ${TESSARIL_JUCE_MODULES_DIR}/${f} DESTINATION ${_d})
    endif()
  endforeach()
  file(REMOVE_RECURSE ${TESSARIL_JUCE_MODULES_DIR})
  file(MAKE_DIRECTORY ${TESSARIL_JUCE_MODULES_DIR})
  foreach(m IN LISTS TESSARIL_JUCE_MODULES)
    # file(COPY) keeps the installed files' times, so unpatched files do not
    # look changed to the build tool after a re-copy.
    file(COPY ${TESSARIL_JUCE_SOURCE_DIR}/${m} DESTINATION ${TESSARIL_JUCE_MODULES_DIR})
  endforeach()
  foreach(p IN LISTS TESSARIL_JUCE_PATCHES)
    execute_process(
      COMMAND ${TESSARIL_PATCH_EXECUTABLE} -p1 --forward --batch --no-backup-if-mismatch -r - -i ${p}
      WORKING_DIRECTORY ${TESSARIL_JUCE_MODULES_DIR}
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "JUCE patch does not apply: ${p}\n${_out}\n"
                          "Fix the patch (paths relative to the JUCE modules folder, -p1).")
    endif()
    message(STATUS "JUCE: applied ${p}")
  endforeach()
  # Files patched now or by the previous set of patches: one whose content is
  # unchanged gets its previous copy (and time) back, so it causes no
  # rebuild; one that changed gets a fresh time, so everything including it
  # is rebuilt (a file whose patch was removed is back to its installed,
  # older, time and would otherwise look unchanged).
  set(_check ${_juce_patched_files} ${_juce_old_patched})
  list(REMOVE_DUPLICATES _check)
  foreach(f IN LISTS _check)
    set(_new ${TESSARIL_JUCE_MODULES_DIR}/${f})
    if(NOT EXISTS ${_new})
      continue()
    endif()
    set(_same FALSE)
    if(EXISTS ${_saved}/${f})
      file(SHA256 ${_new} _a)
      file(SHA256 ${_saved}/${f} _b)
      if(_a STREQUAL _b)
        set(_same TRUE)
      endif()
    endif()
    if(_same)
      get_filename_component(_d ${_new} DIRECTORY)
      file(COPY ${_saved}/${f} DESTINATION ${_d})
    else()
      file(TOUCH ${_new})
    endif()
  endforeach()
  file(REMOVE_RECURSE ${_saved})
  string(REPLACE ";" "\n" _list "${_juce_patched_files}")
  file(WRITE ${TESSARIL_JUCE_DIR}/patched-files.txt "${_list}\n")
  file(WRITE ${_juce_stamp} "${_juce_stamp_text}")
endif()

# --- JuceHeader.h for code that prefers it -------------------------------------
set(_juce_header "// Generated by cmake/Juce.cmake.\n#pragma once\n")
foreach(m IN LISTS TESSARIL_JUCE_MODULES)
  string(APPEND _juce_header "#include <${m}/${m}.h>\n")
endforeach()
string(APPEND _juce_header "\n#if ! DONT_SET_USING_JUCE_NAMESPACE\nusing namespace juce;\n#endif\n\n"
  "namespace ProjectInfo\n{\n"
  "    const char* const projectName    = \"TESSARIL\";\n"
  "    const char* const companyName    = \"Corvane\";\n"
  "    const char* const versionString  = \"${PROJECT_VERSION}\";\n"
  "    const int         versionNumber  = ${PROJECT_VERSION_MAJOR} * 65536 + ${PROJECT_VERSION_MINOR} * 256 + ${PROJECT_VERSION_PATCH};\n"
  "}\n")
file(CONFIGURE OUTPUT ${TESSARIL_JUCE_DIR}/include/JuceHeader.h CONTENT "${_juce_header}")

# --- the library -----------------------------------------------------------------
set(_juce_sources)
foreach(m IN LISTS TESSARIL_JUCE_MODULES)
  list(APPEND _juce_sources ${TESSARIL_JUCE_MODULES_DIR}/${m}/${m}.cpp)
endforeach()
add_library(tessaril_juce STATIC ${_juce_sources})

target_include_directories(tessaril_juce SYSTEM PUBLIC
  ${TESSARIL_JUCE_MODULES_DIR} ${TESSARIL_JUCE_DIR}/include)
# Patched JUCE files (headers too) reach our units as "framework_adaptations/x.h".
target_include_directories(tessaril_juce PUBLIC ${PROJECT_SOURCE_DIR})

set(_juce_defs
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_USE_DARK_SPLASH_SCREEN=1
  # Leak counters in every build type, so classes have the same layout in
  # debug and release builds and in JUCE and our code.
  JUCE_CHECK_MEMORY_LEAKS=1
  JUCE_APPLICATION_NAME_STRING="TESSARIL"
  JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}")
foreach(m IN LISTS TESSARIL_JUCE_MODULES)
  list(APPEND _juce_defs JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()
target_compile_definitions(tessaril_juce PUBLIC ${_juce_defs}
  $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)
target_compile_features(tessaril_juce PUBLIC cxx_std_17)
target_link_libraries(tessaril_juce PUBLIC Threads::Threads)

if(WIN32)
  include(MingwImageLibs)
  add_dependencies(tessaril_juce mingw_libjpeg mingw_libpng)
  target_compile_options(tessaril_juce PRIVATE -Wa,-mbig-obj)
  target_link_libraries(tessaril_juce PUBLIC
    tessaril_mingw_png tessaril_mingw_jpeg tessaril_mingw_zlib
    winmm ole32 oleaut32 comdlg32 imm32 shlwapi version ws2_32 wsock32 wininet uuid rpcrt4
    dxgi shell32 gdi32 user32 advapi32 comctl32)
else()
  find_package(ZLIB REQUIRED)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  find_package(Freetype REQUIRED)
  find_package(X11 REQUIRED)
  # X11 and its extensions are loaded at run time; only their headers are needed.
  target_include_directories(tessaril_juce SYSTEM PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(tessaril_juce PUBLIC
    Freetype::Freetype PNG::PNG JPEG::JPEG ZLIB::ZLIB ${CMAKE_DL_LIBS} rt)
endif()

# The hook: once every directory is read, link the framework adaptations into
# tessaril_juce (see the top of this file).
function(_tessaril_juce_link_hooks)
  if(TARGET framework_adaptations)
    target_link_libraries(tessaril_juce PUBLIC framework_adaptations)
    set_property(TARGET tessaril_juce PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tessaril_juce_link_hooks)
