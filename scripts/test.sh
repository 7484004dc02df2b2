#!/usr/bin/env bash
# Every test of both targets: installs what is missing, checks formatting,
# builds linux-x86 and windows-x86, runs the linux-x86 suite natively and the
# windows-x86 suite under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh
scripts/check-format.sh
# Every include of the host side looks down (docs/building.md).
scripts/check-floors.py
# Windows builds of the libraries Debian ships only for Linux.
if [ -x scripts/build-third-party.sh ]; then
  scripts/build-third-party.sh
fi

echo "== linux-x86: build"
cmake --preset linux-x86 >/dev/null
cmake --build --preset linux-x86 -j "$jobs"
echo "== linux-x86: tests"
ctest --preset linux-x86 -j "$jobs"
# The modules in real LV2 and LADSPA hosts, through the plugin bridge.
if [ -x scripts/test-bridge.sh ]; then scripts/test-bridge.sh; fi

echo "== windows-x86: build"
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 -j "$jobs"
echo "== windows-x86: tests, run under wine"
source scripts/wine-env.sh
wine_start
trap wine_stop EXIT
ctest --preset windows-x86 -j "$jobs"

# The docs, after both builds (some commands run sehost.exe under wine): the
# README's pin tables are what sehost reports and its table of the delay's
# filter what the module measures, every link leads somewhere,
# and every block marked runnable runs as written, on the plugins
# scripts/build.sh writes.
echo "== docs"
scripts/pin-tables.py --check
scripts/cut-response.py --check
scripts/doc-links.py README.md docs/*.md bench/RESULTS.md fuzz/README.md
if [ -x scripts/bridge-bundles.sh ]; then
  scripts/bridge-bundles.sh >/dev/null
  # The shipped plugins carry the project's licence.
  for ttl in out/plugins/lv2-*/*.lv2/*.ttl; do
    [ "$(basename "$ttl")" = manifest.ttl ] ||
      grep -q '^  doap:license <https://spdx.org/licenses/MIT> ;$' "$ttl" ||
      { echo "test: $ttl has no doap:license of MIT" >&2; exit 1; }
  done
  for module in se_echoline Module; do
    LADSPA_PATH=$PWD/out/plugins/ladspa analyseplugin "${module}_bridge.so" | grep -qx 'Copyright: "MIT"' ||
      { echo "test: the LADSPA $module has no Copyright field of MIT" >&2; exit 1; }
  done
  cmp -s LICENSE out/plugins/LICENSE || { echo "test: out/plugins/ lacks LICENSE" >&2; exit 1; }
fi
scripts/doc-commands.py runnable README.md docs/*.md bench/RESULTS.md fuzz/README.md

# The SDK: installed, packed, and used by modules built outside this tree.
scripts/test-sdk.sh
# validate's verdicts on sound and faulty modules built against the SDK.
scripts/test-validate-corpus.sh
# Both used this run's wineserver and left it running: a script stops only
# the wineserver it started (scripts/wine-env.sh).
wineserver -k0 || { echo "test: a script stopped the wineserver it did not start" >&2; exit 1; }

# Fuzzing, sanitizers, memcheck and the soak render.
if [ -x scripts/reliability.sh ]; then
  wine_stop
  trap - EXIT
  scripts/reliability.sh
fi
