#!/usr/bin/env bash
# Installs what is missing, builds the project with sanitizers and runs every
# test with ctest. A failing test's own output is printed above ctest's
# summary; when every step gets as far as its tests, a summary is the last
# thing printed, that of a failed run when there is one.
#
#   scripts/test.sh            ThreadSanitizer run (g++), then the AddressSanitizer +
#                              UBSan build (clang), its fuzz targets' runs and its tests,
#                              with a g++ -O2 warning check compiling beside them; last,
#                              the plug-in's end-to-end tests in that -O2 build
#   SONVALE_SKIP_TSAN=1 ...    only the AddressSanitizer + UBSan run
#   SONVALE_FUZZ_SECONDS=n     each fuzz target's run time (default: 200 s shared out)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# ccache takes a source's includes from the compiler's own dependency file
# (-MD) instead of running the preprocessor once more for every source: on an
# empty cache, as on a fresh CI machine, that second pass cost a tenth of the
# builds' CPU time.
export CCACHE_DEPEND=1

# Warnings in our code are errors in these builds (a plain configure only
# shows them), here and in the fuzz build of scripts/fuzz-lib.sh.
export SONVALE_WERROR=ON

# The benchmarks run nowhere here; one build compiles them so they keep building.
# configure_and_build <dir> <sanitizers> <benchmarks on/off> [cmake arguments...]
configure_and_build() {
  local dir=$1 sanitize=$2 bench=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONVALE_BENCH="$bench" \
    -DSONVALE_SANITIZE="$sanitize" -DSONVALE_WERROR=ON -DSONVALE_TEST_WHOLE_PROGRAMS=ON "$@" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; exit 1; }
}

# Of a test program's output: each failed test case's own lines (its last
# 300), and the case that was running when the program ended, if any.
gtest_failures() {
  awk '
    function flush(   i, from) { from = n > 300 ? n - 299 : 1; for (i = from; i <= n; i++) print buf[i]; print "" }
    /^\[ RUN      \] / { inside = 1; n = 0 }
    inside { buf[++n] = $0 }
    /^\[       OK \] / || /^\[  SKIPPED \] / { inside = 0; next }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { if (inside) flush(); inside = 0; next }
    /^\[ OWN PROC \] / && !inside { print }
    END { if (inside) { print "(the program ended inside this test)"; flush() } }'
}

# Runs one build's tests. On failure prints each failed test's own output
# (from ctest's per-test log, so it is never lost in the middle of the run's
# output), then ctest's summary.
# The tests spend about half their time waiting for their children, sockets
# and timers, so twice as many run as there are cores.
run_tests() {
  local dir=$1 log=$1.ctest.log
  if ctest --test-dir "$dir" -j "$((jobs * 2))" -LE soak --no-tests=error >"$log" 2>&1; then
    sed -n '/tests passed, /,$p' "$log"
    return 0
  fi
  local failed=$dir/Testing/Temporary/LastTestsFailed.log output
  if [[ -s $failed ]]; then
    cut -d: -f2- "$failed" | while IFS= read -r name; do
      echo "================ output of $name"
      output=$(awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); on = ($0 == name); next }
        on && /^".*" end time: / { on = 0 }
        on' "$dir/Testing/Temporary/LastTest.log")
      if grep -q '^\[ RUN      \] ' <<<"$output"; then
        gtest_failures <<<"$output"
        echo "---------------- the end of the program's output"
        tail -n 40 <<<"$output"
      else
        tail -n 400 <<<"$output"
      fi
    done
  else
    # ctest itself failed before running tests.
    tail -n 100 "$log"
  fi
  echo "================"
  sed -n '/tests passed, /,$p' "$log"
  return 1
}

mkdir -p build

# A decimal-comma locale for the tests that check we do not depend on the
# host's numeric locale; built into the build tree, nothing system-wide.
# Without it those tests skip themselves: fine on a user's machine, but CI
# (CI=true) must not pass without running them. What counts is that the
# locale loads and gives the comma, not what localedef answered.
comma_locale_point() {
  LOCPATH="$root/build/locale" LC_ALL=de_DE.UTF-8 locale decimal_point 2>/dev/null || true
}
if [[ "$(comma_locale_point)" != , ]]; then
  rm -rf build/locale/de_DE.UTF-8
  mkdir -p build/locale
  localedef_rc=0
  why=$(localedef -i de_DE -f UTF-8 build/locale/de_DE.UTF-8 2>&1) || localedef_rc=$?
  if [[ "$(comma_locale_point)" != , ]]; then
    rm -rf build/locale/de_DE.UTF-8
    if [[ $localedef_rc -eq 0 ]]; then
      why="localedef exited 0, but what it made does not load with a decimal comma${why:+: $why}"
    fi
    echo "The decimal-comma locale de_DE.UTF-8 cannot be made: ${why:-localedef failed with status $localedef_rc}"
    if [[ "${CI:-}" == true ]]; then
      echo "CI runs the tests that need it: failing."
      exit 1
    fi
    echo "The tests that need it will skip themselves."
  fi
fi
if [[ -d build/locale/de_DE.UTF-8 ]]; then
  export LOCPATH="$root/build/locale"
  # Those tests fail instead of skipping when the locale does not load.
  [[ "${CI:-}" == true ]] && export SONVALE_REQUIRE_COMMA_LOCALE=1
fi

# GCC warns at -O2 of what the sanitizer builds (-O1, and -Wno-uninitialized
# because of false reports on instrumented code) never show. Every source of
# the tree, tests and benchmarks included, is compiled as a user's
# RelWithDebInfo build does it, without debug information, and a warning
# fails the run. Asking ninja for the objects also makes what they are
# ordered after: the libraries, moc's sources, and the seed writers, which
# are linked and run. It compiles in the background at the idle priority, on
# what the sanitizer builds, the fuzz runs and above all the tests (which
# spend much of their time waiting) leave of the cores; its result comes
# before the last summary.
echo "== g++ -O2 warning check (compiling in the background)"
cmake -S . -B build/gcc-o2 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DSONVALE_BENCH=ON -DSONVALE_WERROR=ON >build/gcc-o2.configure.log 2>&1 || { cat build/gcc-o2.configure.log; exit 1; }
mapfile -t objects < <(ninja -C build/gcc-o2 -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
[[ ${#objects[@]} -gt 0 ]] || { echo "no object files to compile in build/gcc-o2"; exit 1; }
chrt --idle 0 nice -n 19 ninja -C build/gcc-o2 -j "$jobs" "${objects[@]}" >build/gcc-o2.build.log 2>&1 &
o2_pid=$!
trap '[[ -n ${o2_pid:-} ]] && kill "$o2_pid" 2>/dev/null' EXIT

# Waits for the -O2 check; on a warning prints its compiler output.
o2_result() {
  local rc=0
  wait "$o2_pid" || rc=$?
  o2_pid=
  if [[ $rc -ne 0 ]]; then
    echo "== g++ -O2 warning check failed"
    tail -n 80 build/gcc-o2.build.log
    return 1
  fi
  echo "== g++ -O2 warning check: ${#objects[@]} objects, no warning"
}

if [[ "${SONVALE_SKIP_TSAN:-0}" != 1 ]]; then
  echo "== ThreadSanitizer build"
  configure_and_build build/tsan thread OFF
  run_tests build/tsan || exit 1
fi

# One clang build for AddressSanitizer + UBSan and the libFuzzer targets
# (-DSONVALE_FUZZ=ON: the libraries carry libFuzzer's coverage too), so the
# libraries are compiled once for both. The fuzz targets run first, nproc at a
# time for a bounded time over their corpora (every seed and regression input
# runs before any new one, so no separate replay is needed); their run times
# share out 200 s of wall time unless SONVALE_FUZZ_SECONDS says otherwise. A
# finding fails the script and prints the saved input. The tests run last, so
# that ctest's summary ends the output.
source scripts/fuzz-lib.sh
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build with the fuzz targets (clang)"
# A tree configured with another compiler cannot switch in place.
if [[ -f build/asan/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' build/asan/CMakeCache.txt; then
  rm -rf build/asan
fi
configure_and_build build/asan address,undefined ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSONVALE_FUZZ=ON
cmake --build build/asan --target fuzzers -j "$jobs" >>build/asan.build.log 2>&1 || { tail -n 80 build/asan.build.log; exit 1; }

echo "== libFuzzer targets"
seconds=${SONVALE_FUZZ_SECONDS:-$(fuzz_seconds_within build/asan "$jobs" 200)}
rm -rf build/asan/findings
fuzz_run build/asan "$seconds" "$jobs" || exit 1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests"
# Held back, so that ctest's summary still comes last.
asan_rc=0
asan_out=$(run_tests build/asan) || asan_rc=$?
o2_rc=0
o2_result || o2_rc=$?

# The sanitizer builds hold the stand-in media bridge back, so there the
# relay's end-to-end tests allow for a restart that its peer time-out costs.
# Without a sanitizer they allow none: the plug-in's end-to-end tests run
# again in the -O2 build, linked now at the normal priority and run alone on
# the machine, the sanitized tests being over.
plugin_rc=0
plugin_out=
if [[ $o2_rc -eq 0 ]]; then
  echo "== the plug-in's end-to-end tests without sanitizers (g++ -O2)"
  if ninja -C build/gcc-o2 -j "$jobs" SonvalePluginTests >>build/gcc-o2.build.log 2>&1; then
    plugin_out=$(run_tests build/gcc-o2/tests/Citrix/Plugin) || plugin_rc=$?
  else
    plugin_rc=1
    plugin_out=$(echo "== linking the plug-in's tests in build/gcc-o2 failed"; tail -n 80 build/gcc-o2.build.log)
  fi
fi
# A failed run's summary comes last.
asan_out=$(printf '%s\n' "== AddressSanitizer + UndefinedBehaviorSanitizer tests: results" "$asan_out")
[[ -z $plugin_out ]] || plugin_out=$(printf '%s\n' "== the plug-in's end-to-end tests without sanitizers: results" "$plugin_out")
if [[ $plugin_rc -ne 0 && $asan_rc -eq 0 ]]; then
  printf '%s\n' "$asan_out" "$plugin_out"
else
  [[ -z $plugin_out ]] || printf '%s\n' "$plugin_out"
  printf '%s\n' "$asan_out"
fi
[[ $asan_rc -eq 0 && $o2_rc -eq 0 && $plugin_rc -eq 0 ]]
