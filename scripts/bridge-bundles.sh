#!/usr/bin/env bash
# Writes both modules as ready-to-install plugins into out/plugins/ (or the
# directory given): lv2-i386/ and ladspa/ (32-bit hosts), lv2-x86-64/ and
# ladspa-x86-64/ (64-bit hosts). Both architectures can be installed into one
# directory: the LV2 bundles' folders and every plugin's name say their
# architecture (se_echoline-x86-64.lv2, "Tanhsat (x86-64)"), as do the x86-64
# LADSPA files (Module-x86-64_bridge.so), and the LV2 URIs differ.
# They carry the project's licence (LICENSE, MIT): doap:license in each LV2
# bundle, the Copyright field of each LADSPA plugin, and LICENSE beside them;
# the licence's holder is their maintainer (doap:maintainer, the Maker field).
set -euo pipefail
cd "$(dirname "$0")/.."
sehost=build/linux-x86/bin/sehost
out=${1:-out/plugins}
holder=$(sed -n 's/^Copyright (c) [0-9-]* //p' LICENSE)
[ -n "$holder" ] || { echo "bridge-bundles: LICENSE names no holder" >&2; exit 1; }
declare -A class=([se_echoline]=lv2:DelayPlugin [Module]=lv2:WaveshaperPlugin)
arches=(i386)
[ -f build/linux-x86/bin/se_bridge64.so ] && arches+=(x86-64)
ladspa() { [ "$1" = i386 ] && echo "$out/ladspa" || echo "$out/ladspa-$1"; }
# Written afresh: no bundle of an earlier layout stays beside the new ones.
rm -rf "$out/lv2-i386" "$out/lv2-x86-64" "$out/ladspa" "$out/ladspa-x86-64"
for arch in "${arches[@]}"; do
  mkdir -p "$out/lv2-$arch" "$(ladspa "$arch")"
  for module in se_echoline Module; do
    lib=dist/linux-x86/$module.so
    "$sehost" lv2 "$lib" -o "$out/lv2-$arch/$module-$arch.lv2" --arch "$arch" \
      --class "${class[$module]}" --license MIT --author "$holder" >/dev/null
    "$sehost" ladspa "$lib" -o "$(ladspa "$arch")" --arch "$arch" --license MIT \
      --author "$holder" >/dev/null
  done
done
cp LICENSE "$out/LICENSE"
echo "plugins:$(for arch in "${arches[@]}"; do printf ' %s' "$out/lv2-$arch" "$(ladspa "$arch")"; done)"
