#!/usr/bin/env bash
# Installs what is missing, builds the project with sanitizers and runs every
# test with ctest. The last thing printed is ctest's summary.
#
#   scripts/test.sh            ThreadSanitizer run, then AddressSanitizer + UBSan run
#   SONVALE_SKIP_TSAN=1 ...    only the AddressSanitizer + UBSan run
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

configure_and_build() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONVALE_BENCH=ON \
    -DSONVALE_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; exit 1; }
}

mkdir -p build

# A decimal-comma locale for the tests that check we do not depend on the
# host's numeric locale; built into the build tree, nothing system-wide.
if [[ ! -d build/locale/de_DE.UTF-8 ]] && command -v localedef >/dev/null; then
  mkdir -p build/locale && { localedef -i de_DE -f UTF-8 build/locale/de_DE.UTF-8 >/dev/null 2>&1 || true; }
fi
[[ -d build/locale/de_DE.UTF-8 ]] && export LOCPATH="$root/build/locale"

if [[ "${SONVALE_SKIP_TSAN:-0}" != 1 ]]; then
  echo "== ThreadSanitizer build"
  configure_and_build build/tsan thread
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tsan.supp"
  if ! ctest --test-dir build/tsan -j "$jobs" --output-on-failure >build/tsan.ctest.log 2>&1; then
    grep -v '^\s*$' build/tsan.ctest.log | tail -n 200
    echo "ThreadSanitizer run failed"
    exit 1
  fi
  tail -n 3 build/tsan.ctest.log
  unset TSAN_OPTIONS
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build/asan address,undefined
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec ctest --test-dir build/asan -j "$jobs" --output-on-failure
