# A fuzz target's replay under CTest (cmake/SyncerFuzz.cmake): its corpus,
# then RUNS mutated inputs from a fixed seed. libFuzzer adds what it finds to
# the first folder it is given: that is SCRATCH, emptied first, so the tree's
# corpus is only read.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(args -seed=1 -runs=${RUNS} -timeout=60 -rss_limit_mb=4096 -print_final_stats=1)
if(DICT)
  list(APPEND args -dict=${DICT})
endif()
if(MAX_LEN)
  list(APPEND args -max_len=${MAX_LEN})
endif()
execute_process(COMMAND "${FUZZER}" ${args} "${SCRATCH}" "${CORPUS}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input it names above replays the fault")
endif()
