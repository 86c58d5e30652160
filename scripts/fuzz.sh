#!/usr/bin/env bash
# Builds the libFuzzer configuration and fuzzes one target, or each in turn,
# for a given time over its work directory, seed corpus and regression inputs
# (fuzz/corpus/<target>). Findings are saved under <dir>/findings; the status
# is non-zero when there is one, after its log tail and bytes are printed.
#
#   scripts/fuzz.sh <target|all> <seconds>
#   SONVALE_FUZZ_DIR=build/fuzz      the build directory
#   SONVALE_FUZZ_JOBS=n              build jobs (default nproc)
#   SONVALE_FUZZ_PARALLEL=n          targets run at once under "all" (default 1)
set -euo pipefail

if [[ $# -ne 2 || ! $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 <target|all> <seconds>" >&2
  exit 2
fi
target=$1 seconds=$2

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/fuzz-lib.sh

dir=${SONVALE_FUZZ_DIR:-build/fuzz}
fuzz_build "$dir" "${SONVALE_FUZZ_JOBS:-$(nproc)}"
if [[ $target == all ]]; then
  fuzz_run "$dir" "$seconds" "${SONVALE_FUZZ_PARALLEL:-1}"
else
  fuzz_run "$dir" "$seconds" 1 "$target"
fi
