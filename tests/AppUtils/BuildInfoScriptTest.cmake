# Runs cmake/BuildInfo.cmake as the build does and checks the header it writes.
# Given with -D: BI_SCRIPT, BI_TEMPLATE, BI_WORK_DIR.

set(header "${BI_WORK_DIR}/BuildInfoGenerated.h")
file(REMOVE_RECURSE "${BI_WORK_DIR}")
file(MAKE_DIRECTORY "${BI_WORK_DIR}")

# Runs the generator with the given environment assignments on the source
# folder sourceDir (the work folder unless set); sets rc.
set(sourceDir "${BI_WORK_DIR}")
function(generate)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=SONVALE_CI_BUILD_NUMBER --unset=SONVALE_CI_JOB_PATH
            --unset=SONVALE_CI_HOST ${ARGN}
            ${CMAKE_COMMAND} -DBI_TEMPLATE=${BI_TEMPLATE} -DBI_OUTPUT=${header} -DBI_SOURCE_DIR=${sourceDir}
            -DBI_VERSION=24.3.0 -DBI_REVISION=47527 -DBI_BRANCH=release/24.3.0 -DBI_APP_DISPLAY_NAME=App
            -DBI_APP_LONG_NAME=App -DBI_BRAND_NAME=Brand -DBI_CI_SERVER_URL=https://ci.example/ -P ${BI_SCRIPT}
    RESULT_VARIABLE res OUTPUT_QUIET ERROR_QUIET)
  set(rc ${res} PARENT_SCOPE)
endfunction()

function(expect_line line)
  file(READ "${header}" text)
  string(FIND "${text}" "${line}\n" pos)
  if(pos EQUAL -1)
    message(FATAL_ERROR "missing line: ${line}\nin:\n${text}")
  endif()
endfunction()

# A developer's build; the work folder is no checkout of its own, though it
# may lie inside one.
generate()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "developer build: generator failed (${rc})")
endif()
expect_line("#define SONVALE_BI_CI_BUILD_NUMBER 0LL")
expect_line("#define SONVALE_BI_CI_JOB_PATH \"\"")
expect_line("#define SONVALE_BI_COMMIT_ID \"0000000000000000000000000000000000000000\"")
expect_line("#define SONVALE_BI_REVISION 47527ULL")

# A CI build; texts from the environment end up as valid string literals.
generate(SONVALE_CI_BUILD_NUMBER=527 "SONVALE_CI_JOB_PATH=team/a\"b\\c" SONVALE_CI_HOST=builder7)
expect_line("#define SONVALE_BI_CI_BUILD_NUMBER 527LL")
expect_line("#define SONVALE_BI_CI_JOB_PATH \"team/a\\\"b\\\\c\"")
expect_line("#define SONVALE_BI_BUILD_HOST \"builder7\"")

# The same values again leave the header untouched, so nothing recompiles.
execute_process(COMMAND touch -d "2001-02-03 04:05:06" "${header}")
generate(SONVALE_CI_BUILD_NUMBER=527 "SONVALE_CI_JOB_PATH=team/a\"b\\c" SONVALE_CI_HOST=builder7)
file(TIMESTAMP "${header}" stamp "%Y-%m-%d" UTC)
if(NOT stamp STREQUAL "2001-02-03")
  message(FATAL_ERROR "unchanged values rewrote the header (${stamp})")
endif()

# A build number that is not a number stops the build.
generate(SONVALE_CI_BUILD_NUMBER=12x)
if(rc EQUAL 0)
  message(FATAL_ERROR "a bad build number was accepted")
endif()

# A git checkout of its own gives its commit.
find_package(Git QUIET)
if(GIT_FOUND)
  set(sourceDir "${BI_WORK_DIR}/repo")
  file(MAKE_DIRECTORY "${sourceDir}")
  execute_process(COMMAND "${GIT_EXECUTABLE}" init -q WORKING_DIRECTORY "${sourceDir}" OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -c user.name=t -c user.email=t@t commit -q --allow-empty -m c
                  WORKING_DIRECTORY "${sourceDir}" OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${sourceDir}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
  generate()
  expect_line("#define SONVALE_BI_COMMIT_ID \"${commit}\"")
endif()

file(REMOVE_RECURSE "${BI_WORK_DIR}")
