# syncer_fuzz_target(<name> SOURCES <files>... DEPS <targets>...
#                    CORPUS <dir> [DICT <file>] [RUNS <n>] [MAX_LEN <bytes>])
#
# A libFuzzer target over <files>, with its seed corpus <dir> and dictionary
# <file> kept beside it in the tree.
#
# In the fuzz build (clang, SYNCER_SANITIZE, -DSYNCER_FUZZ=ON) every source
# of the tree is compiled with coverage instrumentation, so the long runs
# follow the engine's own branches (README.md has each target's command).
#
# In the clang tree with AddressSanitizer that scripts/test.sh builds, the
# same target is linked against the uninstrumented layers, and CTest runs
# <name>_replay: every corpus input, then <n> (default 4000) inputs mutated
# from them with a fixed seed. A regression on a known input fails the
# tests there without a third build tree. New inputs the replay finds go to
# a scratch folder in the build tree, never into the corpus.
function(syncer_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT;RUNS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT SYNCER_SANITIZE MATCHES "address")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${SYNCER_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  syncer_use_private_headers_of_deps(${name} ${ARG_DEPS})
  if(SYNCER_FUZZ)
    return()
  endif()

  if(NOT ARG_RUNS)
    set(ARG_RUNS 4000)
  endif()
  get_filename_component(corpus "${ARG_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(dict "")
  if(ARG_DICT)
    get_filename_component(dict "${ARG_DICT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_test(NAME ${name}_replay
           COMMAND "${CMAKE_COMMAND}" "-DFUZZER=$<TARGET_FILE:${name}>" "-DCORPUS=${corpus}" "-DDICT=${dict}"
                   "-DRUNS=${ARG_RUNS}" "-DMAX_LEN=${ARG_MAX_LEN}"
                   "-DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/${name}_new_inputs"
                   -P "${PROJECT_SOURCE_DIR}/cmake/RunFuzzReplay.cmake")
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
endfunction()
