#!/usr/bin/env bash
# Writes both modules as ready-to-install plugins into out/plugins/:
# lv2-i386/ and ladspa/ (32-bit hosts), lv2-x86-64/ and ladspa-x86-64/
# (64-bit hosts). The two architectures' LV2 plugins have their own URIs.
# They carry the project's licence (LICENSE, MIT): doap:license in each LV2
# bundle, the Copyright field of each LADSPA plugin, and LICENSE beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
sehost=build/linux-x86/bin/sehost
out=out/plugins
declare -A class=([se_echoline]=lv2:DelayPlugin [Module]=lv2:WaveshaperPlugin)
arches=(i386)
[ -f build/linux-x86/bin/se_bridge64.so ] && arches+=(x86-64)
ladspa() { [ "$1" = i386 ] && echo "$out/ladspa" || echo "$out/ladspa-$1"; }
for arch in "${arches[@]}"; do
  mkdir -p "$out/lv2-$arch" "$(ladspa "$arch")"
  for module in se_echoline Module; do
    lib=dist/linux-x86/$module.so
    "$sehost" lv2 "$lib" -o "$out/lv2-$arch/$module.lv2" --arch "$arch" --class "${class[$module]}" \
      --license MIT >/dev/null
    "$sehost" ladspa "$lib" -o "$(ladspa "$arch")" --arch "$arch" --license MIT >/dev/null
  done
done
cp LICENSE "$out/LICENSE"
echo "plugins:$(for arch in "${arches[@]}"; do printf ' %s' "$out/lv2-$arch" "$(ladspa "$arch")"; done)"
