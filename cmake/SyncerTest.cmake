# syncer_test(<name> SOURCES <files>... DEPS <targets>... [LABELS <labels>...])
#
# The GoogleTest cases of <files>, registered with CTest one by one under
# their own names (Suite.Case), with <labels>. The cases of a folder share
# one test binary per set of labels, <folder>_tests or
# <folder>_<labels>_tests (syncer/core/store: syncer_core_store_tests and
# syncer_core_store_concurrency_tests), which the folder's last line makes:
# each test binary links its own copy of the layers under it, so one binary
# per file would spend most of the build linking, and in the sanitizer trees
# instrumenting, the same code again. <name> is the object library of
# <files>: target_compile_definitions(), target_link_libraries(),
# target_sources() and add_dependencies() on it reach its sources and the
# binary that holds them. Binaries labelled `concurrency` are collected under
# the `concurrency_tests` target, so the ThreadSanitizer build compiles only
# what it runs.
#
# CTest runs every case in a process of its own, so cases that share a binary
# share no state, with one exception: an environment registered with
# ::testing::AddGlobalTestEnvironment sets up the process for every case the
# binary holds. A file that registers one gets a binary of its own, named
# <name>, so that no other file's cases run under its environment.
function(syncer_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(own_binary FALSE)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(STRINGS "${path}" environments REGEX "AddGlobalTestEnvironment")
    if(environments)
      set(own_binary TRUE)
    endif()
  endforeach()

  if(own_binary)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    syncer_use_private_headers_of_deps(${name} ${ARG_DEPS})
    _syncer_test_options(${name})
    syncer_reuse_pch(${name} TEST)
    _syncer_test_register(${name} "${ARG_LABELS}")
    return()
  endif()

  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gmock GTest::gtest)
  syncer_use_private_headers_of_deps(${name} ${ARG_DEPS})
  # Its objects end in an executable: where code is position independent,
  # compiled as for one (PIE), as the tests' precompiled header is.
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
  _syncer_test_options(${name})
  syncer_reuse_pch(${name} TEST)

  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" binary "${folder}")
  set(labels ${ARG_LABELS})
  list(SORT labels)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" label "${label}")
    string(APPEND binary "_${label}")
  endforeach()
  string(APPEND binary "_tests")

  get_property(binaries DIRECTORY PROPERTY SYNCER_TEST_BINARIES)
  if(NOT binaries)
    cmake_language(DEFER CALL _syncer_test_binaries)
  endif()
  if(NOT binary IN_LIST binaries)
    set_property(DIRECTORY APPEND PROPERTY SYNCER_TEST_BINARIES ${binary})
    set_property(DIRECTORY PROPERTY SYNCER_TEST_LABELS_${binary} "${labels}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY SYNCER_TEST_OBJECTS_${binary} ${name})
endfunction()

# Run at the end of a folder's CMakeLists.txt: one binary per set of labels,
# linking the object libraries of its files.
function(_syncer_test_binaries)
  get_property(binaries DIRECTORY PROPERTY SYNCER_TEST_BINARIES)
  foreach(binary IN LISTS binaries)
    get_property(objects DIRECTORY PROPERTY SYNCER_TEST_OBJECTS_${binary})
    get_property(labels DIRECTORY PROPERTY SYNCER_TEST_LABELS_${binary})
    add_executable(${binary})
    target_link_libraries(${binary} PRIVATE ${objects} GTest::gtest_main)
    _syncer_test_register(${binary} "${labels}")
  endforeach()
endfunction()

# Under the sanitizers, the tests' own code is compiled without optimisation:
# optimising it took about 40% of each test's compile, and the layers under
# test keep theirs. The instrumentation is the same, and reports still name
# their file and line. The tests' precompiled header is made so too
# (cmake/SyncerLibrary.cmake), since clang refuses one whose optimisation
# differs.
function(_syncer_test_options name)
  if(SYNCER_SANITIZE AND NOT SYNCER_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# A value-parameterised case is named by its index or its own name, never by
# the printed bytes of its parameter: those hold addresses, so the names would
# change from build to build and could even collide.
function(_syncer_test_register binary labels)
  gtest_discover_tests(${binary} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${labels}")
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY SYNCER_CONCURRENCY_TESTS ${binary})
  endif()
endfunction()
