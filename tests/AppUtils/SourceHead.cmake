# Writes the commit the source tree's own git checkout is at, for the build
# information test: #define SONVALE_TEST_SOURCE_HEAD "<commit>", empty when
# the tree is no checkout of its own (a source archive, even one unpacked
# inside another repository) or has no commit. Runs at every build, as the
# build information does, and touches the file only when the commit changed.
# Given with -D: SH_SOURCE_DIR, SH_OUTPUT.

cmake_minimum_required(VERSION 3.25)

set(head "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SH_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SH_SOURCE_DIR}" sourceDir)
    if(top STREQUAL sourceDir)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SH_SOURCE_DIR}" rev-parse --verify --quiet HEAD
                      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${SH_OUTPUT}" CONTENT "#define SONVALE_TEST_SOURCE_HEAD \"@head@\"\n" @ONLY)
