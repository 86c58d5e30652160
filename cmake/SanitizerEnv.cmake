# What a sanitizer build's programs need at run time, linked into every
# program of that build (cmake/SanitizerDefaults.cpp.in): a test, a stand-in
# or the soak driver started by hand from a plain shell runs as in
# scripts/test.sh. Test programs that load the plug-in carry the framework
# twice (the plug-in must stand alone), so identical globals meet: only ones
# that differ in size are reported (detect_odr_violation=1). The
# suppressions are lsan.supp and tsan.supp, read at configure time.
if(NOT SONVALE_SANITIZE)
  return()
endif()

set(SONVALE_ASAN_OPTIONS "halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_odr_violation=1")
set(SONVALE_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1")
set(SONVALE_TSAN_OPTIONS "halt_on_error=1 second_deadlock_stack=1")
file(READ ${PROJECT_SOURCE_DIR}/lsan.supp SONVALE_LSAN_SUPPRESSIONS)
file(READ ${PROJECT_SOURCE_DIR}/tsan.supp SONVALE_TSAN_SUPPRESSIONS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/lsan.supp ${PROJECT_SOURCE_DIR}/tsan.supp)
configure_file(${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp.in
               ${CMAKE_BINARY_DIR}/SanitizerDefaults.cpp @ONLY)

add_library(SonvaleSanitizerDefaults OBJECT ${CMAKE_BINARY_DIR}/SanitizerDefaults.cpp)
# Runs inside the runtimes' start-up.
target_compile_options(SonvaleSanitizerDefaults PRIVATE -fno-sanitize=all)
set_target_properties(SonvaleSanitizerDefaults PROPERTIES UNITY_BUILD OFF)
# Every program made after this; libraries never need it (the program that
# loads them has it).
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:SonvaleSanitizerDefaults>")
