#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Idempotent: prints nothing and touches nothing when all is there.
set -euo pipefail

packages=(
  cmake g++ ninja-build ccache pkg-config locales
  qtbase5-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-regex-dev libboost-date-time-dev libboost-iostreams-dev
  libfmt-dev libpugixml-dev rapidjson-dev libmsgpack-cxx-dev
  zlib1g-dev libminizip-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Benchmark peer of the logging core; clang builds the libFuzzer targets;
  # lld links faster than the default linker.
  libspdlog-dev clang libclang-rt-14-dev lld
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
