#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when run as root;
# otherwise prints the exact command to run and stops. `--jack` adds the
# packages of scripts/bench-jack.sh, which the test command does not run.
set -euo pipefail

# One package per line. A bare Debian 12 minbase system has none of these;
# every command the scripts and tests call comes from one of them.
packages=(
  # Build of both targets.
  cmake
  make
  g++-multilib
  g++-mingw-w64-i686
  binutils-mingw-w64-i686
  # Libraries of the linux-x86 build, tests and benchmarks.
  googletest
  libgtest-dev:i386
  libgmock-dev:i386
  libbenchmark-dev:i386
  libsndfile1-dev:i386
  # sehost reads patch files with nlohmann-json (header-only; both targets).
  nlohmann-json3-dev
  # The windows-x86 suite runs under wine.
  wine
  wine32:i386
  # Fuzzing, coverage (llvm-profdata, llvm-cov), memcheck.
  clang
  libclang-rt-14-dev
  llvm
  valgrind
  libc6-dbg:i386
  # check-format.sh (clang-format on the files git lists).
  clang-format
  git
  # The hygiene tests (file), the memcheck driver and fuzz/make_seeds.py
  # (python3), sehost's plots (gnuplot).
  file
  python3
  gnuplot-nox
  # `sehost patch --graph` draws a patch's graph with dot.
  graphviz
  # The SDK's API reference of the frame's headers (cmake/SeApiDocs.cmake).
  doxygen
  # build-third-party.sh: apt-get source and dpkg-source unpack libsndfile.
  dpkg-dev
  xz-utils
  ca-certificates
  # The plugin bridge's hosts (i386), and the libraries of their amd64 builds,
  # which scripts/bridge-amd64-tools.sh unpacks beside them.
  lilv-utils:i386
  lv2proc:i386
  ecasound:i386
  ladspa-sdk:i386
  lv2-dev
  sordi
  procps
  liblilv-0-0:amd64
  libsndfile1:amd64
  libaudiofile1:amd64
  libjack-jackd2-0:amd64
  liblo7:amd64
  libsamplerate0:amd64
)
# Optional groups.
jack_packages=(
  # scripts/bench-jack.sh: a JACK server (jackd and its example clients), a
  # live LV2 host, and a native LV2 delay to compare the bridge with; and
  # the library that the i386 jalv, which it unpacks beside the amd64 one
  # to run the 32-bit plugin in process, needs beside those of lilv-utils.
  jackd2
  jalv
  swh-lv2
  libsuil-0-0:i386
)
for arg in "$@"; do
  case $arg in
    --jack) packages+=("${jack_packages[@]}") ;;
    *)
      echo "usage: scripts/setup.sh [--jack]" >&2
      exit 2
      ;;
  esac
done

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
