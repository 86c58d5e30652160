# Writes the build-information header. Runs in script mode at every build
# (cmake -P), so the commit and the CI environment are current without a new
# configure; configure_file leaves the header untouched when nothing changed,
# and only the one file that includes it is recompiled.
#
# Given with -D: BI_TEMPLATE, BI_OUTPUT, BI_SOURCE_DIR, BI_VERSION, BI_REVISION,
# BI_BRANCH, BI_APP_DISPLAY_NAME, BI_APP_LONG_NAME, BI_BRAND_NAME, BI_CI_SERVER_URL.
# From the environment: SONVALE_CI_BUILD_NUMBER (absent or 0: a developer's
# build), SONVALE_CI_JOB_PATH, SONVALE_CI_HOST (absent: this machine's name).

function(bi_escape var)
  string(REPLACE "\\" "\\\\" value "${${var}}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REGEX REPLACE "[\r\n]" " " value "${value}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

if(NOT BI_REVISION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Build information: revision '${BI_REVISION}' is not a number")
endif()

set(BI_CI_BUILD_NUMBER "$ENV{SONVALE_CI_BUILD_NUMBER}")
if(BI_CI_BUILD_NUMBER STREQUAL "")
  set(BI_CI_BUILD_NUMBER 0)
elseif(NOT BI_CI_BUILD_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SONVALE_CI_BUILD_NUMBER='${BI_CI_BUILD_NUMBER}' is not a number")
endif()

set(BI_CI_JOB_PATH "$ENV{SONVALE_CI_JOB_PATH}")
set(BI_BUILD_HOST "$ENV{SONVALE_CI_HOST}")
if(BI_BUILD_HOST STREQUAL "")
  cmake_host_system_information(RESULT BI_BUILD_HOST QUERY HOSTNAME)
endif()

# A source tree that is no git checkout of its own (a source archive, even one
# unpacked inside another repository) gets a fixed placeholder.
set(BI_COMMIT_ID "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${BI_SOURCE_DIR}" rev-parse --show-toplevel --verify --quiet HEAD
                  OUTPUT_VARIABLE gitOut OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  string(REPLACE "\n" ";" gitOut "${gitOut}")
  list(LENGTH gitOut gitLines)
  if(rc EQUAL 0 AND gitLines EQUAL 2)
    list(GET gitOut 0 topLevel)
    list(GET gitOut 1 commit)
    file(REAL_PATH "${topLevel}" topLevel)
    file(REAL_PATH "${BI_SOURCE_DIR}" sourceDir)
    if(topLevel STREQUAL sourceDir AND commit MATCHES "^[0-9a-f]+$")
      string(LENGTH "${commit}" commitLength)
      if(commitLength EQUAL 40)
        set(BI_COMMIT_ID "${commit}")
      endif()
    endif()
  endif()
endif()

foreach(var BI_VERSION BI_BRANCH BI_APP_DISPLAY_NAME BI_APP_LONG_NAME BI_BRAND_NAME BI_CI_SERVER_URL
            BI_CI_JOB_PATH BI_BUILD_HOST)
  bi_escape(${var})
endforeach()

configure_file("${BI_TEMPLATE}" "${BI_OUTPUT}" @ONLY)
