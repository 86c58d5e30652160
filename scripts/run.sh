#!/usr/bin/env bash
# The main job: the relay end to end. sim-ica-host, the stand-in ICA client,
# loads Sonshim, which loads Sonvale; the plug-in opens the channel "QmSpVCh",
# runs the session protocol over it, starts the stand-in MediaBridge beside
# itself and relays. sim-softphone, on the session side of the channel, sends
# control requests through the relay to MediaBridge and prints every answer
# and a summary. Exit 0 only when every request was answered.
# Installs what is missing and builds first.
#
#   scripts/run.sh                  the default list of 12 requests, 10 times
#   SONVALE_RUN_REQUESTS=N ...      N requests
#   SONVALE_RUN_KEEP=1 ...          keep the run's folder (install, logs)
#   SONVALE_RUN_DEBUG=1 ...         debug mode: plain-text logs (and the proxy
#                                   loader's own log, /tmp/proxy_lib.log)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
build=build/release
mkdir -p build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVALE_TESTS=OFF -DSONVALE_BENCH=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target Sonvale Sonshim sim-ica-host sim-softphone MediaBridge \
  >"$build.build.log" 2>&1 || { tail -n 80 "$build.build.log"; exit 1; }

# The install: both libraries and MediaBridge side by side, "config.ini"
# beside the plug-in. TMPDIR is the run's own: the shared-memory keys are
# files there, and the plug-in's early log goes there.
run=$(mktemp -d "${TMPDIR:-/tmp}/sonvale-run.XXXXXX")
install=$run/install
mkdir -p "$install" "$run/tmp" "$run/logs" "$run/data"
cp "$build/src/Citrix/libSonvale.so" "$build/src/VdiCommon/ProxyLib/libSonshim.so" \
  "$build/platform-sim/media-bridge/MediaBridge" "$install/"
printf 'LogToFile = "%s"\r\n' "$run/logs" >"$install/config.ini"
[[ ${SONVALE_RUN_DEBUG:-0} == 1 ]] && : >"$install/debug.mode"
export TMPDIR=$run/tmp XDG_DATA_HOME=$run/data

host_pid=
cleanup() {
  { exec 3>&-; } 2>/dev/null || true
  if [[ -n $host_pid ]]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  # A MediaBridge still running belongs to this run only (its path is ours).
  pkill -KILL -f "^$install/MediaBridge " 2>/dev/null || true
  if [[ ${SONVALE_RUN_KEEP:-0} == 1 ]]; then
    echo "run folder kept: $run"
  else
    rm -rf "$run"
  fi
}
trap cleanup EXIT

# sim-ica-host runs until its standard input ends: it is fed from a FIFO held
# open on descriptor 3 until the softphone is done.
mkfifo "$run/host.in"
"$build/platform-sim/ica-host/sim-ica-host" --driver "$install/libSonshim.so" --socket "$run/ica.sock" \
  --period 10 <"$run/host.in" >"$run/host.out" 2>"$run/host.err" &
host_pid=$!
exec 3>"$run/host.in"

for _ in $(seq 1 300); do
  grep -q '^ready$' "$run/host.out" 2>/dev/null && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready$' "$run/host.out"; then
  echo "sim-ica-host did not open the plug-in:"
  cat "$run/host.out" "$run/host.err"
  exit 1
fi
echo "sim-ica-host: Sonshim loaded Sonvale, the channel is open"

set +e
"$build/platform-sim/softphone/sim-softphone" --socket "$run/ica.sock" --control \
  --requests "${SONVALE_RUN_REQUESTS:-120}" --window 4 --timeout 60
status=$?
set -e

# Closing the host's input closes the driver: the relay stops, the segment's
# link state tells MediaBridge the plug-in is gone, and it ends.
exec 3>&-
host_status=0
wait "$host_pid" || host_status=$?
host_pid=
starts=$(grep -c '^pid=' "$install/media-bridge.starts" 2>/dev/null || true)
echo "media bridge processes started: ${starts:-0} (restarts: $(( ${starts:-0} > 0 ? ${starts:-0} - 1 : 0 )))"
# MediaBridge inherits the host's output and writes an "exit" line of its own
# there, so the host's exit is told from its status, not from that file.
grep -E '^close ' "$run/host.out" | sed 's/^/sim-ica-host: /'
echo "sim-ica-host: exit status $host_status"
for _ in $(seq 1 50); do
  pgrep -f "^$install/MediaBridge " >/dev/null || break
  sleep 0.1
done
if pgrep -f "^$install/MediaBridge " >/dev/null; then
  echo "a MediaBridge process outlived the plug-in"
  status=2
fi
# A host that crashed or failed while closing the plug-in fails the run even
# when every request was answered.
if ((host_status != 0)); then
  echo "sim-ica-host did not end cleanly (exit status $host_status):"
  tail -n 40 "$run/host.err"
  ((status != 0)) || status=3
fi
exit "$status"
