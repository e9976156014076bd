# Turns the list of emoji short names (one a line) into the elements of a C++
# array of string literals, refusing any line that is not a plain name.
#
#   cmake -DINPUT=emoji_names.txt -DOUTPUT=emoji_names.inc -P emoji_names.cmake
file(STRINGS "${INPUT}" names ENCODING UTF-8)
set(body "// Generated from emoji_names.txt by emoji_names.cmake. Do not edit.\n")
set(count 0)
foreach(name IN LISTS names)
  if(NOT name MATCHES "^[a-z0-9_-]+$")
    message(FATAL_ERROR "${INPUT}: not an emoji name: '${name}'")
  endif()
  string(APPEND body "\"${name}\",\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no names")
endif()
file(WRITE "${OUTPUT}" "${body}")
