#!/usr/bin/env bash
# Cross-builds the libraries that Debian ships only for Linux, for the
# windows-x86 target, into third_party/build/ (static, so sehost.exe needs no
# DLL beside it). Skips whatever is already built.
#
# libsndfile: Debian's own source package (the same release as the linux-x86
# build links), fetched with apt-get source and unpacked with its patches;
# built with the mingw toolchain file, without the external codecs (WAV and
# the other PCM formats only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/third_party/build
prefix=$work/windows-x86
stamp=$prefix/.libsndfile-done

if [ -f "$stamp" ] && [ -f "$prefix/lib/libsndfile.a" ]; then
  exit 0
fi

sources_file=/etc/apt/sources.list.d/bookworm-src.sources
need_sources=0
if ! apt-get source --download-only --print-uris libsndfile >/dev/null 2>&1; then
  need_sources=1
fi

if [ "$need_sources" = 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    cat >&2 <<EOF
third-party: the libsndfile sources need a deb-src entry. Run as root:
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' > $sources_file
  apt-get update
then run $0 again.
EOF
    exit 1
  fi
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    >"$sources_file"
  apt-get update -q >/dev/null
fi

echo "third-party: building libsndfile for windows-x86"
mkdir -p "$work/src"
cd "$work/src"
source_dir=$work/src/libsndfile
if [ ! -d "$source_dir" ]; then
  # Debian's patches (security fixes among them) applied, as in its own build.
  if ! apt-get source --download-only libsndfile >"$work/libsndfile-fetch.log" 2>&1 ||
    ! dpkg-source --no-check -x libsndfile_*.dsc "$source_dir" >>"$work/libsndfile-fetch.log" 2>&1; then
    cat "$work/libsndfile-fetch.log" >&2
    exit 1
  fi
fi

cmake -S "$source_dir" -B "$work/libsndfile-windows-x86" \
  --toolchain "$root/cmake/toolchain-windows-x86.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF -DENABLE_CPACK=OFF -DINSTALL_PKGCONFIG_MODULE=OFF \
  -DINSTALL_MANPAGES=OFF >"$work/libsndfile-configure.log" 2>&1 ||
  {
    cat "$work/libsndfile-configure.log" >&2
    exit 1
  }
cmake --build "$work/libsndfile-windows-x86" -j "$(nproc)" >"$work/libsndfile-build.log" 2>&1 ||
  {
    tail -n 40 "$work/libsndfile-build.log" >&2
    exit 1
  }
cmake --install "$work/libsndfile-windows-x86" >/dev/null
touch "$stamp"
echo "third-party: libsndfile installed in $prefix"
