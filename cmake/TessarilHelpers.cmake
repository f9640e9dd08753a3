# Project-wide helpers: warnings for our own targets.

function(tessaril_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(TESSARIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# TESSARIL_WINDOWS: building the real Windows binaries with mingw-w64.
if(WIN32)
  set(TESSARIL_WINDOWS ON)
else()
  set(TESSARIL_WINDOWS OFF)
endif()
