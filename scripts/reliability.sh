#!/usr/bin/env bash
# Reliability run, on top of the tests (scripts/test.sh calls it last):
#  1. the fuzz targets (clang -m32, libFuzzer + AddressSanitizer + UBSan):
#     every committed regression input, then each target for FUZZ_SECONDS;
#  2. the linux-x86 test suite built and run under AddressSanitizer and
#     UndefinedBehaviorSanitizer, in its own build directory;
#  3. the linux-x86 test suite under valgrind memcheck with leak checking;
#  4. the soak render: ten minutes of audio through each module.
# Any finding fails the run. Figures go to build/reliability/summary.txt.
#
# Environment: FUZZ_SECONDS (default 120), RELIABILITY_PLAIN_BUILD (the
# uninstrumented linux-x86 build that memcheck runs; default build/linux-x86,
# configured and built from the preset if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-120}
plain_build=${RELIABILITY_PLAIN_BUILD:-build/linux-x86}
fuzz_build=build/reliability-fuzz
asan_build=build/reliability-asan
report=build/reliability
mkdir -p "$report"
summary=$report/summary.txt
: >"$summary"
started=$(date +%s)

note() { echo "$*" | tee -a "$summary"; }
elapsed() { echo $(($(date +%s) - started)); }

# Failed allocations come back as null, as from the host's allocator; the
# modules' answer to them is part of what is tested.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== reliability: fuzz targets (clang -m32, libFuzzer, ASan, UBSan)"
cmake -S fuzz -B "$fuzz_build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$fuzz_build" -j "$jobs" >/dev/null
targets=()
for exe in "$fuzz_build"/fuzz_*; do
  targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
done

# Regressions: every input that ever found a fault replays clean.
for target in "${targets[@]}"; do
  dir=fuzz/regressions/$target
  if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    if ! "$fuzz_build/fuzz_$target" "$dir"/* >"$report/regressions-$target.log" 2>&1; then
      tail -n 40 "$report/regressions-$target.log"
      note "FAIL: a regression input of $target faults again ($report/regressions-$target.log)"
      exit 1
    fi
    note "regressions $target: $(ls "$dir" | wc -l) inputs replay clean"
  fi
done

# Bounded runs, as many at once as there are cores.
run_fuzz() {
  local target=$1
  local corpus=$fuzz_build/corpus/$target
  local artifacts=$fuzz_build/artifacts/$target/
  mkdir -p "$corpus" "$artifacts"
  # The fuzzing host's allocator refuses blocks above 64 MiB (a delay line
  # of 16 Mi slots, ten seconds at 1.6 MHz): larger lines then take the
  # module's fallback instead of costing the run its time in zeroing memory.
  ASAN_OPTIONS=$ASAN_OPTIONS:max_allocation_size_mb=64 "$fuzz_build/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$target" \
    >"$report/fuzz-$target.log" 2>&1
}
pids=()
for target in "${targets[@]}"; do
  run_fuzz "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

fuzz_failed=0
for target in "${targets[@]}"; do
  log=$report/fuzz-$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  corpus=$(ls "$fuzz_build/corpus/$target" | wc -l)
  if grep -qE '^==[0-9]+==ERROR|FUZZ FAULT|runtime error|^SUMMARY: ' "$log" ||
    ! grep -q '^Done ' "$log"; then
    fuzz_failed=1
    grep -E -m 5 'FUZZ FAULT|ERROR|runtime error|SUMMARY|Test unit written' "$log" || true
    note "FAIL: fuzz $target found a fault; input in $fuzz_build/artifacts/$target/, log $log"
  else
    note "fuzz $target: ${runs:-?} executions in ${fuzz_seconds} s, ${cov:-cov: ?}, corpus $corpus inputs"
  fi
done
[ $fuzz_failed = 0 ] || exit 1

echo "== reliability: soak render (ASan, UBSan)"
for module in delay waveshaper; do
  if [ -x "$fuzz_build/soak_$module" ]; then
    soak_start=$(date +%s)
    if ! "$fuzz_build/soak_$module" >"$report/soak-$module.log" 2>&1; then
      tail -n 30 "$report/soak-$module.log"
      note "FAIL: soak $module ($report/soak-$module.log)"
      exit 1
    fi
    note "$(tail -n 1 "$report/soak-$module.log") in $(($(date +%s) - soak_start)) s"
  fi
done

echo "== reliability: linux-x86 suite under AddressSanitizer and UBSan"
sanitize="-m32 -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
sanitize="$sanitize -fno-omit-frame-pointer"
cmake -S . -B "$asan_build" --toolchain cmake/toolchain-linux-x86.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$asan_build" -j "$jobs" >/dev/null
# The hygiene checks look at the shipped build's files, not instrumented ones.
if ! ctest --test-dir "$asan_build" -j "$jobs" -E hygiene --output-on-failure \
  >"$report/asan-suite.log" 2>&1; then
  tail -n 60 "$report/asan-suite.log"
  note "FAIL: the suite under ASan+UBSan ($report/asan-suite.log)"
  exit 1
fi
note "asan+ubsan suite: $(grep -E 'tests passed' "$report/asan-suite.log" | tail -n 1)"

echo "== reliability: linux-x86 suite under valgrind memcheck"
if [ ! -f "$plain_build/CTestTestfile.cmake" ]; then
  cmake --preset linux-x86 >/dev/null
  cmake --build --preset linux-x86 -j "$jobs" >/dev/null
fi
memcheck_log=$report/memcheck
rm -rf "$memcheck_log"
mkdir -p "$memcheck_log"
# Every test executable of the suite, with its arguments and directory, one
# valgrind each; errors (leaks included) make valgrind exit 99.
ctest --test-dir "$plain_build" -E hygiene --show-only=json-v1 >"$memcheck_log/tests.json"
memcheck_ok=1
python3 - "$memcheck_log" "$jobs" <<'EOF' || memcheck_ok=0
import json, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

log_dir, jobs = sys.argv[1], int(sys.argv[2])
tests = json.load(open(os.path.join(log_dir, 'tests.json')))['tests']
valgrind = ['valgrind', '--tool=memcheck', '--leak-check=full',
            '--show-leak-kinds=definite,indirect,possible',
            '--errors-for-leak-kinds=definite,indirect,possible',
            '--error-exitcode=99', '--child-silent-after-fork=yes', '--num-callers=30']

def run(test):
    name = test['name']
    cwd = next((p['value'] for p in test.get('properties', [])
                if p['name'] == 'WORKING_DIRECTORY'), None)
    log = os.path.join(log_dir, name + '.log')
    with open(log, 'w') as out:
        code = subprocess.call(valgrind + test['command'], cwd=cwd, stdout=out,
                               stderr=subprocess.STDOUT)
    return name, code, log

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, code, log in pool.map(run, tests):
        summary = [l for l in open(log, errors='replace') if 'ERROR SUMMARY' in l]
        print('%-40s exit %d  %s' % (name, code, summary[-1].split('==')[-1].strip()
                                     if summary else ''))
        if code != 0:
            failed += 1
            print(''.join(open(log, errors='replace').readlines()[-40:]))
print('memcheck: %d of %d test executables clean' % (len(tests) - failed, len(tests)))
sys.exit(1 if failed else 0)
EOF
executables=$(ls "$memcheck_log"/*.log 2>/dev/null | wc -l)
if [ $memcheck_ok = 0 ]; then
  note "FAIL: the suite under valgrind memcheck ($memcheck_log/)"
  exit 1
fi
note "memcheck suite: $executables test executables, no error, no leak"
note "reliability: passed in $(elapsed) s"
