# Installs a build tree into a fresh prefix and checks it as a consumer of the
# engine would take it: none of the libraries' private headers is there, no
# installed header says in its comments that it is internal to its library,
# and every installed header finds each header it includes by name ("...")
# under the prefix's include directory or the generated schemas' directory in
# it.
#
#   cmake -DBUILD_DIR=<tree> -DPREFIX=<dir> -DPRIVATE_HEADERS=<path>,<path>... -P CheckInstall.cmake
#
# The private headers are given by their paths in the source tree, which are
# also the paths a public header is installed at.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The install of ${BUILD_DIR} failed (${result})")
endif()

set(include "${PREFIX}/include")
set(problems)
string(REPLACE "," ";" private_headers "${PRIVATE_HEADERS}")
foreach(header IN LISTS private_headers)
  if(EXISTS "${include}/${header}")
    list(APPEND problems "the private header ${header} is installed")
  endif()
endforeach()

file(GLOB_RECURSE installed RELATIVE "${include}" "${include}/*.h")
if(NOT installed)
  list(APPEND problems "no header is installed")
endif()
foreach(header IN LISTS installed)
  file(STRINGS "${include}/${header}" internal REGEX "^//.*[Ii]nternal to the [a-z_ ]*library")
  if(internal)
    list(APPEND problems "${header}, which is internal to its library, is installed")
  endif()
  file(STRINGS "${include}/${header}" lines REGEX "^#include \"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT EXISTS "${include}/${included}" AND NOT EXISTS "${include}/syncer/proto/${included}")
      list(APPEND problems "${header} includes ${included}, which is not installed")
    endif()
  endforeach()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "What the install gives a consumer:\n  ${text}")
endif()
list(LENGTH installed count)
message(STATUS "${count} installed headers, none private, each finds what it includes")
