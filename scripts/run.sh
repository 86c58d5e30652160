#!/usr/bin/env bash
# The main job: the relay end to end (a simulated ICA client loading Sonshim ->
# Sonvale, a simulated softphone on the channel, a stand-in media bridge).
# Installs what is missing and builds first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVALE_TESTS=OFF -DSONVALE_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

cat <<'MSG'
Built the foundation library (build/release/src/libFoundation.a).
The plug-in (Sonvale), the loader (Sonshim) and the simulated ICA client,
softphone and media bridge do not exist yet, so there is no relay to run.
This script will start it once they land; until then run scripts/test.sh.
MSG
