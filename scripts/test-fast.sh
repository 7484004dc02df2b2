#!/usr/bin/env bash
# The quick round of day-to-day work: the floors, the linux-x86 build and its
# test suite. scripts/test.sh runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SE_JOBS:-$(nproc)} # SE_JOBS: fewer jobs on a shared machine

scripts/check-floors.py
cmake --preset linux-x86 >/dev/null
cmake --build --preset linux-x86 -j "$jobs"
ctest --preset linux-x86 -j "$jobs"
