#!/usr/bin/env bash
# Fuzzes one target for a chosen time, outside CI:
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh delay 1800
# TARGET is a fuzz target without its fuzz_ prefix (delay, waveshaper,
# probe_r1, probe_r2, ...). The corpus is kept between runs in
# build/fuzz-corpus/TARGET/ and seeded from fuzz/corpus/TARGET/; faulting
# inputs land in build/fuzz-artifacts/TARGET/. Prints the executions, the
# executions per second and the source coverage of the whole corpus, as the
# reliability run does; exits 1 on a finding. Several targets may run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
source fuzz/fuzzing.sh

fuzz_build=build/fuzz
coverage_build=build/fuzz-coverage
corpus=build/fuzz-corpus/$target
artifacts=build/fuzz-artifacts/$target
log=build/fuzz-logs/$target-$(date +%Y%m%d-%H%M%S).log
mkdir -p build/fuzz-logs "$corpus"

echo "fuzz: building the fuzz targets in $fuzz_build"
fuzz_build "$fuzz_build"
if [ ! -x "$fuzz_build/fuzz_$target" ]; then
  echo "fuzz: no target $target; there are: $(fuzz_targets "$fuzz_build" | tr '\n' ' ')" >&2
  exit 2
fi
before=$(ls "$corpus" | wc -l)
echo "fuzz: $target for $seconds s, corpus $corpus ($before inputs), log $log"
fuzz_run "$fuzz_build/fuzz_$target" "$corpus" "$artifacts" "$seconds" "$log" || true

status=0
if fuzz_fault "$log"; then
  grep -E -m 5 'FUZZ FAULT|ERROR|runtime error|SUMMARY|Assertion|Test unit written' "$log" || true
  echo "fuzz: $target FOUND A FAULT; input in $artifacts/, log $log"
  echo "fuzz: once mended, keep the input in fuzz/regressions/$target/ under a name that says what it found"
  status=1
fi
echo "fuzz $target: $(fuzz_figures "$log" "$seconds"), corpus $(ls "$corpus" | wc -l) inputs"

fuzz_build "$coverage_build" -DSE_FUZZ_COVERAGE=ON
if figures=$(fuzz_coverage "$coverage_build" "$target" "$log.coverage" "$corpus" \
  "fuzz/corpus/$target"); then
  echo "coverage $target: $figures"
else
  echo "fuzz: the corpus of $target fails when replayed ($log.coverage)"
  status=1
fi
exit $status
