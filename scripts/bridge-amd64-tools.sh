#!/usr/bin/env bash
# The amd64 builds of the plugin hosts the bridge tests run (lv2apply,
# lv2proc, ecasound), beside the i386 ones: Debian ships them Multi-Arch: no,
# so installing one architecture removes the other. Their packages are
# downloaded and unpacked into build/amd64-tools/ (their libraries are
# installed side by side by scripts/setup.sh). Prints the directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=build/amd64-tools
mkdir -p "$root/debs"
if [ ! -x "$root/usr/bin/lv2apply" ] || [ ! -x "$root/usr/bin/lv2proc" ] ||
   [ ! -x "$root/usr/bin/ecasound" ]; then
  (cd "$root/debs" && apt-get download -q lilv-utils:amd64 lv2proc:amd64 ecasound:amd64 >&2)
  for deb in "$root"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
fi
echo "$PWD/$root/usr/bin"
