# shellcheck shell=bash
# libFuzzer runs, shared by scripts/test.sh and scripts/fuzz.sh; sourced from
# the source root. fuzz_build makes scripts/fuzz.sh's clang tree without tests;
# scripts/test.sh builds the targets in its AddressSanitizer tree instead.
#
#   fuzz_build <dir> <jobs>
#   fuzz_run <dir> <seconds> <parallel> [target...]
#
# fuzz_run runs the named targets (all when none is named) of the built
# configuration, <parallel> at a time, each a single process for <seconds>
# over its work directory (<dir>/work/<name>, where new inputs go), its seed
# corpus and its regression inputs (fuzz/corpus/<name>, only read). A finding
# is saved as <dir>/findings/<name>-crash-* (or leak-, oom-, timeout-); after
# the last run each failed target's log tail and findings are printed, and
# the status is 1.

fuzz_build() {
  local dir=$1 jobs=$2
  mkdir -p "$(dirname "$dir")"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DSONVALE_FUZZ=ON -DSONVALE_TESTS=OFF -DSONVALE_BENCH=OFF \
    -DSONVALE_WERROR="${SONVALE_WERROR:-OFF}" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" --target fuzzers -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; return 1; }
}

# One target's run; its exit status goes to <dir>/<name>.status.
fuzz_run_one() {
  local dir=$1 seconds=$2 name=$3 exe=$4 seeds=$5 regressions=$6 status=0
  mkdir -p "$dir/work/$name"
  # libFuzzer starts from an empty input when given none; a seed writer that
  # wrote nothing must fail instead of passing unseen.
  if [[ -z "$(find "$seeds" -maxdepth 1 -type f -print -quit 2>/dev/null)" ]]; then
    echo "no seed inputs in $seeds" >"$dir/$name.log"
    echo 1 >"$dir/$name.status"
    return
  fi
  "$exe" -max_total_time="$seconds" -malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$dir/findings/$name-" "$dir/work/$name" "$seeds" "$regressions" \
    >"$dir/$name.log" 2>&1 || status=$?
  echo "$status" >"$dir/$name.status"
}

# Keeps in fuzz_run's "running" the runs still going. Only those count and
# are waited for: the caller may have jobs of its own in the background.
fuzz_still_running() {
  local pid
  local -a live=()
  for pid in "${running[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      live+=("$pid")
    fi
  done
  running=("${live[@]}")
}

fuzz_run() {
  local dir=$1 seconds=$2 parallel=$3
  shift 3
  local -a wanted=("$@") names=() running=()
  local name exe seeds regressions
  mkdir -p "$dir/findings"
  # A stage that fuzzes nothing must not pass.
  if [[ ! -s $dir/fuzz-targets.txt ]]; then
    echo "no fuzz targets: $dir/fuzz-targets.txt is missing or empty"
    return 1
  fi
  while read -r name exe seeds regressions; do
    [[ -n $name ]] || continue
    if ((${#wanted[@]} > 0)) && [[ " ${wanted[*]} " != *" $name "* ]]; then
      continue
    fi
    while fuzz_still_running && ((${#running[@]} >= parallel)); do
      wait -n "${running[@]}" || true
    done
    names+=("$name")
    rm -f "$dir/findings/$name-"* "$dir/$name.status"
    echo "fuzzing $name for ${seconds}s"
    fuzz_run_one "$dir" "$seconds" "$name" "$exe" "$seeds" "$regressions" &
    running+=("$!")
  done <"$dir/fuzz-targets.txt"
  fuzz_still_running
  ((${#running[@]} == 0)) || wait "${running[@]}" || true

  local failed=0 want
  for want in "${wanted[@]}"; do
    [[ " ${names[*]} " == *" $want "* ]] || { echo "no fuzz target $want"; failed=1; }
  done
  if ((${#names[@]} == 0)); then
    echo "no fuzz target ran: $dir/fuzz-targets.txt names none"
    failed=1
  fi
  for name in "${names[@]}"; do
    if [[ "$(cat "$dir/$name.status" 2>/dev/null)" == 0 ]]; then
      echo "$name: $(grep -m1 '^Done ' "$dir/$name.log" || echo 'no findings')"
      continue
    fi
    failed=1
    echo "================ $name failed; the end of $dir/$name.log:"
    tail -n 60 "$dir/$name.log"
    local input
    for input in "$dir/findings/$name-"*; do
      [[ -f $input ]] || continue
      echo "================ finding $input"
      od -A x -t x1 "$input" | head -n 64
    done
  done
  return "$failed"
}

# The run time per target that keeps all of dir's targets, <parallel> at a
# time, within <budget> seconds of wall time.
fuzz_seconds_within() {
  local dir=$1 parallel=$2 budget=$3 count rounds
  count=$(grep -c . "$dir/fuzz-targets.txt")
  rounds=$(((count + parallel - 1) / parallel))
  echo $((rounds > 0 && budget / rounds > 0 ? budget / rounds : 1))
}
