#!/usr/bin/env bash
# The performance report: installs what is missing, builds the benchmarks in
# Release (build/perf), runs every benchmark program once with JSON output and
# writes docs/performance.md from that one run. Figures are compared only
# within the run, so run it on an otherwise idle machine, or held to idle
# cores:
#
#   taskset -c 4-7 scripts/perf-report.sh
#
# The full run takes about sixteen minutes (PluginRelayBench alone twelve).
# Each program's JSON and console output stay in build/perf/results.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
build=build/perf
mkdir -p build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVALE_BENCH=ON -DSONVALE_TESTS=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$build.build.log" 2>&1 || { tail -n 80 "$build.build.log"; exit 1; }
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

# The report takes the CPU model from the run's context; Google Benchmark
# writes the values unescaped and splits the flag at commas.
cpu_model=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1 | tr -d ',="\\')
context="cpu_model=${cpu_model:-unknown},cpus_used=$(nproc)"

results=$build/results
rm -rf "$results"
mkdir -p "$results"
programs=()
for exe in "$build"/bench/*Bench; do
  [[ -x $exe ]] && programs+=("$exe")
done
[[ ${#programs[@]} -gt 0 ]] || { echo "no benchmark programs in $build/bench"; exit 1; }

for exe in "${programs[@]}"; do
  name=$(basename "$exe")
  echo "running $name"
  "$exe" --benchmark_out="$results/$name.json" --benchmark_out_format=json --benchmark_context="$context" \
    >"$results/$name.txt" 2>&1 || { tail -n 40 "$results/$name.txt"; echo "$name failed"; exit 1; }
done

mkdir -p docs
"$build/bench/PerfReport" --build-type "$build_type" --out docs/performance.md "$results"/*.json
echo "written: docs/performance.md"
