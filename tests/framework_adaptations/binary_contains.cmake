# Fails unless the binary FILE contains every text of TEXTS ("|"-separated):
#   cmake -DFILE=<binary> "-DTEXTS=a|b" -P binary_contains.cmake
string(REPLACE "|" ";" _texts "${TEXTS}")
foreach(_text IN LISTS _texts)
  file(STRINGS "${FILE}" _found LIMIT_COUNT 1 REGEX "${_text}")
  if(NOT _found)
    message(FATAL_ERROR "${FILE} does not contain \"${_text}\"")
  endif()
  message(STATUS "${FILE}: \"${_text}\"")
endforeach()
