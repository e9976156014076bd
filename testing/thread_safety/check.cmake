# cmake -DBUILD_DIR=<tree> -DGENERATOR=<generator> -DOBJECTS=<a|b|...> -P check.cmake
#
# Builds every case of cases.cmake (drop_lock.cc with one lock left out) in
# one keep-going build and fails unless each case's build failed with the
# diagnostic that case expects, and every error of the build is one of the
# thread-safety analysis: a build broken for another reason proves nothing.
# The cases' objects go first, so that each is compiled again.
include(${CMAKE_CURRENT_LIST_DIR}/cases.cmake)

string(REPLACE "|" ";" objects "${OBJECTS}")
file(REMOVE ${objects})

set(targets)
foreach(case IN LISTS SYNCER_DROP_LOCK_CASES)
  list(APPEND targets thread_safety_drop_lock_${case})
endforeach()
if(GENERATOR MATCHES "Ninja")
  set(keep_going -k 0)
else()
  set(keep_going -k)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${targets} -- ${keep_going}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)

set(problems)
if(result EQUAL 0)
  list(APPEND problems "the build of the cases succeeded")
endif()
foreach(case IN LISTS SYNCER_DROP_LOCK_CASES)
  string(FIND "${output}" "${SYNCER_DROP_LOCK_EXPECT_${case}}" at)
  if(at EQUAL -1)
    list(APPEND problems "${case}: no \"${SYNCER_DROP_LOCK_EXPECT_${case}}\"")
  endif()
endforeach()
string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${output}")
list(LENGTH errors count)
foreach(error IN LISTS errors)
  if(NOT error MATCHES "-Wthread-safety")
    list(APPEND problems "an error that is not the analysis's: ${error}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "The thread-safety analysis does not refuse what it must:\n  ${text}\n\nThe build said:\n${output}")
endif()
message(STATUS "Refused, each with its own diagnostic (${count} errors): ${SYNCER_DROP_LOCK_CASES}")
