#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when run as root;
# otherwise prints the exact command to run and stops.
set -euo pipefail

packages=(
  cmake g++-multilib g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
  googletest libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libsndfile1-dev:i386
  clang clang-format libclang-rt-14-dev valgrind libc6-dbg:i386 gnuplot-nox file dpkg-dev
  # The plugin bridge's hosts (i386), and the libraries of their amd64 builds,
  # which scripts/bridge-amd64-tools.sh unpacks beside them.
  lilv-utils:i386 lv2proc:i386 ecasound:i386 ladspa-sdk:i386 lv2-dev sordi procps
  liblilv-0-0:amd64 libsndfile1:amd64 libaudiofile1:amd64 libjack-jackd2-0:amd64
  liblo7:amd64 libsamplerate0:amd64
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
else
  need_i386=0
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_i386 = 1 ]; then
  line="dpkg --add-architecture i386 && apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  $line" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  dpkg --add-architecture i386
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
