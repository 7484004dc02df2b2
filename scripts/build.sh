#!/usr/bin/env bash
# Builds everything for both targets into dist/, then renders the demo into out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/setup.sh
if [ -x scripts/build-third-party.sh ]; then
  scripts/build-third-party.sh
fi
for preset in linux-x86 windows-x86; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
# The SDK archives: se-sdk-<version>-linux-x86.tar.gz and -windows-x86.zip.
for preset in linux-x86 windows-x86; do
  echo "== $preset: SDK archive"
  rm -rf "build/$preset/package"
  (cd "build/$preset" && cpack >/dev/null)
  cp build/"$preset"/package/se-sdk-*-"$preset".* dist/
  ls dist/se-sdk-*-"$preset".*
done
# The licence travels with the modules, the SDK archives and the plugins.
cp LICENSE dist/
# Both modules as LV2 and LADSPA plugins, into out/plugins/.
if [ -x scripts/bridge-bundles.sh ]; then scripts/bridge-bundles.sh; fi
if [ -x scripts/demo.sh ]; then
  scripts/demo.sh
fi
