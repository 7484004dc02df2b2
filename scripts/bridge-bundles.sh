#!/usr/bin/env bash
# Writes both modules as ready-to-install plugins into out/plugins/:
# lv2-i386/ (32-bit hosts), lv2-x86-64/ (64-bit hosts) and ladspa/.
set -euo pipefail
cd "$(dirname "$0")/.."
sehost=build/linux-x86/bin/sehost
out=out/plugins
mkdir -p "$out/lv2-i386" "$out/lv2-x86-64" "$out/ladspa"
for module in se_echoline Module; do
  lib=dist/linux-x86/$module.so
  "$sehost" lv2 "$lib" -o "$out/lv2-i386/$module.lv2" >/dev/null
  if [ -f build/linux-x86/bin/se_bridge64.so ]; then
    "$sehost" lv2 "$lib" -o "$out/lv2-x86-64/$module.lv2" --arch x86-64 >/dev/null
  fi
  "$sehost" ladspa "$lib" -o "$out/ladspa" >/dev/null
done
echo "plugins: $out/lv2-i386, $out/lv2-x86-64, $out/ladspa"
