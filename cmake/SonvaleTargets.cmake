# Helpers shared by every target of the project.

# Unity builds: a target's sources are compiled in batches, one
# translation unit per batch, so the headers they share are parsed and their
# templates instantiated once per batch instead of once per file (most of a
# cold build). File-local helpers (anonymous namespaces, statics) of one batch
# must not share names. Sources whose helpers clash with others' get a
# UNITY_GROUP of their own (batched only with the files of that group) or
# SKIP_UNITY_BUILD_INCLUSION (built alone); both are set before the target.
# The batches are our own rather than CMake's UNITY_BUILD, which includes each
# source by absolute path: that would tie ccache's entries to the checkout's
# location, and a fresh clone elsewhere would miss them despite CCACHE_BASEDIR.
option(SONVALE_UNITY "Compile each target's sources in batches" ON)
set(SONVALE_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
# Test sources are small beside the gtest, Boost and Qt headers each batch
# parses: larger batches parse those less often.
set(SONVALE_TEST_UNITY_BATCH 16 CACHE STRING "Test sources per unity batch")

# sonvale_unity(<target> <include root> [<batch size>]): batches the target's
# .cpp sources, which all lie under <include root>, an include directory of
# the target.
function(sonvale_unity target root)
  if(NOT SONVALE_UNITY)
    return()
  endif()
  set(size ${SONVALE_UNITY_BATCH})
  if(ARGC GREATER 2)
    set(size ${ARGV2})
  endif()
  get_target_property(sources ${target} SOURCES)
  set(groups "")
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE)
    get_source_file_property(skip ${abs} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT abs MATCHES "\\.cpp$" OR skip)
      continue()
    endif()
    get_source_file_property(group ${abs} UNITY_GROUP)
    if(NOT group)
      set(group main)
    endif()
    list(APPEND groups ${group})
    list(APPEND members_${group} ${abs})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  set(index 0)
  set(batches "")
  foreach(group IN LISTS groups)
    set(batch "")
    set(count 0)
    list(LENGTH members_${group} left)
    foreach(abs IN LISTS members_${group})
      file(RELATIVE_PATH rel ${root} ${abs})
      string(APPEND batch "#include \"${rel}\"\n")
      set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR count "${count} + 1")
      math(EXPR left "${left} - 1")
      if(count EQUAL size OR left EQUAL 0)
        set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}Unity/Batch${index}.cpp)
        file(CONFIGURE OUTPUT ${file} CONTENT "${batch}" @ONLY)
        list(APPEND batches ${file})
        math(EXPR index "${index} + 1")
        set(batch "")
        set(count 0)
      endif()
    endforeach()
  endforeach()
  # A class of a batched source may use that source's file-local types; GCC
  # warns about that only because the source is no longer the main file.
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Warnings for our own code only; third-party headers come in as system includes.
function(sonvale_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Woverloaded-virtual -Wno-unused-parameter)
  # Qt's qCWarning(category) and gtest's TYPED_TEST_SUITE(name, types) leave
  # their variadic part empty as documented; clang's -Wpedantic objects.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-Wno-gnu-zero-variadic-macro-arguments>)
  if(SONVALE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A component library: one static library per component folder (folders that
# depend on each other share one target).
function(sonvale_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  sonvale_warnings(${name})
  sonvale_unity(${name} ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Code that only drives the libraries (tests, benchmarks in the sanitizer
# builds): unoptimised and without line tables it compiles several times
# faster; the libraries keep their own flags, so sanitizer reports in library
# code keep their lines (test frames show the function).
function(sonvale_driver_code target)
  if(SONVALE_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
endfunction()

# Every test program's main (tests/TestMain.cpp), built once: it runs the
# tests of suites marked SONVALE_OWN_PROCESS_SUITE in processes of their own
# when the program runs more than one test.
function(sonvale_test_main)
  add_library(SonvaleTestMain STATIC ${PROJECT_SOURCE_DIR}/tests/TestMain.cpp)
  target_include_directories(SonvaleTestMain PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(SonvaleTestMain PUBLIC GTest::gtest)
  sonvale_warnings(SonvaleTestMain)
  sonvale_driver_code(SonvaleTestMain)
endfunction()

# How ctest runs a test program: by default every test case is a ctest test
# of its own, started in a process of its own. With SONVALE_TEST_WHOLE_PROGRAMS
# (CI's sanitizer builds) a program is one ctest test that runs all its cases
# in one process: a sanitizer program's start costs about as much as most of
# its tests, and every program must pass run whole anyway. PER_CASE keeps
# per-case registration for a program whose tests nearly all need a process
# of their own, so that ctest can run them side by side.
option(SONVALE_TEST_WHOLE_PROGRAMS "Register each test program as one ctest test" OFF)
set(SONVALE_TEST_WHOLE_TIMEOUT 1800 CACHE STRING "Time-out of a test program run whole, in seconds")

# A GoogleTest executable.
# SERIAL marks tests of code that neither starts nor shares threads: the
# ThreadSanitizer build, which can only find races between threads, leaves
# them out (the other builds run them). ONE_AT_A_TIME <gtest filter> names
# cases of a per-case program that ctest must not run beside each other
# (each loads the machine so that another one beside it loses the rates it
# tests). LONG <gtest filter> names cases of a per-case program that take
# minutes by design (what they move crosses at the rate the shared memory
# allows): they get a longer time-out and start first.
function(sonvale_test name)
  cmake_parse_arguments(ARG "SERIAL;PER_CASE" "ONE_AT_A_TIME;LONG" "SOURCES;DEPS" ${ARGN})
  if(ARG_SERIAL AND SONVALE_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} SonvaleTestMain GTest::gmock GTest::gtest)
  sonvale_warnings(${name})
  sonvale_driver_code(${name})
  if(SONVALE_SANITIZE MATCHES "address")
    # Every test case starts the program anew, and a position-independent
    # AddressSanitizer program spends most of its start relocating millions of
    # pointers in the sanitizer's own tables; a fixed-address one has none.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  sonvale_unity(${name} ${PROJECT_SOURCE_DIR}/tests ${SONVALE_TEST_UNITY_BATCH})
  if(SONVALE_TEST_WHOLE_PROGRAMS AND NOT ARG_PER_CASE)
    add_test(NAME ${name} COMMAND ${name})
    # A cold ctest knows no run times: the programs with more test sources
    # start first, so that a long one does not start last.
    list(LENGTH ARG_SOURCES cost)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${SONVALE_TEST_WHOLE_TIMEOUT} COST ${cost})
  elseif(ARG_ONE_AT_A_TIME OR ARG_LONG)
    set(others "${ARG_ONE_AT_A_TIME}")
    if(ARG_LONG)
      string(JOIN ":" others ${others} "${ARG_LONG}")
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${ARG_LONG}"
                           PROPERTIES TIMEOUT 600 COST 1000)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${others}"
                         PROPERTIES TIMEOUT 120)
    if(ARG_ONE_AT_A_TIME)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${ARG_ONE_AT_A_TIME}"
                           PROPERTIES TIMEOUT 120 RESOURCE_LOCK ${name}OneAtATime)
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
  endif()
endfunction()
