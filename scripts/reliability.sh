#!/usr/bin/env bash
# Reliability run, on top of the tests (scripts/test.sh calls it last):
#  1. the fuzz targets (clang -m32, libFuzzer + AddressSanitizer + UBSan):
#     every committed regression input, then each target for FUZZ_SECONDS;
#  2. the soak render: ten minutes of audio through each module;
#  3. the linux-x86 test suite built and run under AddressSanitizer and
#     UndefinedBehaviorSanitizer, in its own build directory;
#  4. the linux-x86 test suite under valgrind memcheck with leak checking.
# Every stage runs; any finding fails the run at the end. Figures and
# findings go to build/reliability/summary.txt.
#
# Environment: FUZZ_SECONDS (per target, default 60: six targets on two
# cores take three minutes), RELIABILITY_PLAIN_BUILD (the
# uninstrumented linux-x86 build that memcheck runs; default build/linux-x86,
# configured and built from the preset if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
plain_build=${RELIABILITY_PLAIN_BUILD:-build/linux-x86}
fuzz_build=build/reliability-fuzz
asan_build=build/reliability-asan
report=build/reliability
mkdir -p "$report"
summary=$report/summary.txt
: >"$summary"
started=$(date +%s)

failed=0
note() { echo "$*" | tee -a "$summary"; }
# Starts a stage, and notes how long the one before took.
stage() {
  local now
  now=$(date +%s)
  if [ -n "${stage_name:-}" ]; then note "time: $stage_name, $((now - stage_started)) s"; fi
  stage_name=$1
  stage_started=$now
  [ -z "$stage_name" ] || echo "== reliability: $stage_name"
}
finding() {
  note "FAIL: $*"
  failed=1
}

# The sanitizers' options, and the fuzz functions.
source fuzz/fuzzing.sh

stage "fuzz targets (clang -m32, libFuzzer, ASan, UBSan)"
fuzz_build "$fuzz_build"
mapfile -t targets < <(fuzz_targets "$fuzz_build")

# Regressions: every input that ever found a fault replays clean.
for target in "${targets[@]}"; do
  dir=fuzz/regressions/$target
  if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    if ! "$fuzz_build/fuzz_$target" "$dir"/* >"$report/regressions-$target.log" 2>&1; then
      grep -E -m 8 'FUZZ FAULT|ERROR|runtime error|SUMMARY|Running:' \
        "$report/regressions-$target.log" || true
      finding "a regression input of $target faults again ($report/regressions-$target.log)"
    else
      note "regressions $target: $(ls "$dir" | wc -l) inputs replay clean"
    fi
  fi
done

# Bounded runs, as many at once as there are cores.
run_fuzz() {
  fuzz_run "$fuzz_build/fuzz_$1" "$fuzz_build/corpus/$1" "$fuzz_build/artifacts/$1" \
    "$fuzz_seconds" "$report/fuzz-$1.log"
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

for target in "${targets[@]}"; do
  log=$report/fuzz-$target.log
  corpus=$(ls "$fuzz_build/corpus/$target" | wc -l)
  if fuzz_fault "$log"; then
    grep -E -m 5 'FUZZ FAULT|ERROR|runtime error|SUMMARY|Assertion|Test unit written' "$log" || true
    finding "fuzz $target found a fault; input in $fuzz_build/artifacts/$target/, log $log"
  else
    note "fuzz $target: $(fuzz_figures "$log" "$fuzz_seconds"), corpus $corpus inputs"
  fi
done

stage "source coverage of the fuzz corpus"
coverage_build=build/reliability-coverage
fuzz_build "$coverage_build" -DSE_FUZZ_COVERAGE=ON
for target in "${targets[@]}"; do
  if ! figures=$(fuzz_coverage "$coverage_build" "$target" "$report/coverage-$target.log" \
    "$fuzz_build/corpus/$target" "fuzz/corpus/$target"); then
    finding "the corpus of $target fails when replayed ($report/coverage-$target.log)"
  else
    note "coverage $target: $figures"
  fi
done

stage "soak render (ASan, UBSan)"
for module in delay waveshaper; do
  if [ -x "$fuzz_build/soak_$module" ]; then
    soak_start=$(date +%s)
    if ! "$fuzz_build/soak_$module" >"$report/soak-$module.log" 2>&1; then
      tail -n 30 "$report/soak-$module.log"
      finding "soak $module ($report/soak-$module.log)"
    else
      note "$(tail -n 1 "$report/soak-$module.log") in $(($(date +%s) - soak_start)) s"
    fi
  else
    finding "soak $module was not built"
  fi
done

stage "linux-x86 suite under AddressSanitizer and UBSan"
sanitize="-m32 -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
sanitize="$sanitize -fno-omit-frame-pointer"
# The instrumented deliverables go to the build's own dist directory. The
# shipped ones in dist/ are kept aside meanwhile, in case a tree that
# ignores SE_DIST_DIR writes there all the same.
kept=$report/dist-kept
rm -rf "$kept"
mkdir -p "$kept"
if [ -d dist/linux-x86 ]; then cp -pr dist/linux-x86 "$kept/"; fi
cmake -S . -B "$asan_build" --toolchain cmake/toolchain-linux-x86.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSE_DIST_DIR="$(pwd)/$asan_build/dist" \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" >/dev/null
asan_ok=1
cmake --build "$asan_build" -j "$jobs" >"$report/asan-build.log" 2>&1 || asan_ok=0
# The hygiene checks look at the shipped build's files, not instrumented ones.
if [ $asan_ok = 1 ]; then
  ctest --test-dir "$asan_build" -j "$jobs" -E hygiene --output-on-failure \
    >"$report/asan-suite.log" 2>&1 || asan_ok=0
fi
for lib in dist/linux-x86/*.so; do
  if [ -f "$lib" ] && nm -D "$lib" | grep -q __asan_init; then
    rm -rf dist/linux-x86
    if [ -d "$kept/linux-x86" ]; then cp -pr "$kept/linux-x86" dist/; fi
    note "note: the instrumented build wrote into dist/linux-x86; the shipped files are back"
    break
  fi
done
if [ $asan_ok = 0 ]; then
  tail -n 60 "$report/asan-build.log" "$report/asan-suite.log" 2>/dev/null || true
  finding "the suite under ASan+UBSan ($report/asan-build.log, $report/asan-suite.log)"
else
  note "asan+ubsan suite: $(grep -E 'tests passed' "$report/asan-suite.log" | tail -n 1)"
fi

stage "linux-x86 suite under valgrind memcheck"
if [ ! -f "$plain_build/CTestTestfile.cmake" ]; then
  cmake --preset linux-x86 >/dev/null
  cmake --build --preset linux-x86 -j "$jobs" >/dev/null
fi
memcheck_log=$report/memcheck
rm -rf "$memcheck_log"
mkdir -p "$memcheck_log"
# Every test of the suite under its own valgrind, with its arguments and
# directory; a memcheck error (leaks included) or the test's own failure,
# judged as CTest judges it, fails the stage.
ctest --test-dir "$plain_build" -E hygiene --show-only=json-v1 >"$memcheck_log/tests.json"
memcheck_ok=1
python3 - "$memcheck_log" "$jobs" <<'PYTHON' || memcheck_ok=0
import json, os, re, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

log_dir, jobs = os.path.abspath(sys.argv[1]), int(sys.argv[2])
tests = json.load(open(os.path.join(log_dir, 'tests.json')))['tests']
valgrind = ['valgrind', '--tool=memcheck', '--leak-check=full',
            '--show-leak-kinds=definite,indirect,possible',
            '--errors-for-leak-kinds=definite,indirect,possible',
            '--error-exitcode=99', '--child-silent-after-fork=yes', '--num-callers=30',
            # Tests that bring their own operator new keep it.
            '--soname-synonyms=somalloc=nouserintercepts']


def run(test):
    name = test['name']
    properties = {p['name']: p['value'] for p in test.get('properties', [])}
    memcheck = os.path.join(log_dir, name + '.memcheck.log')
    output = os.path.join(log_dir, name + '.log')
    # A shell script only drives the programs it starts: the shell is not
    # ours to check, and the programs are checked as tests of their own.
    script = os.path.basename(test['command'][0]) in ('bash', 'sh')
    wrap = [] if script else valgrind + ['--log-file=' + memcheck]
    with open(output, 'w') as out:
        code = subprocess.call(wrap + test['command'],
                               cwd=properties.get('WORKING_DIRECTORY'), stdout=out,
                               stderr=subprocess.STDOUT)
    text = open(output, errors='replace').read()
    report = open(memcheck, errors='replace').read() if os.path.exists(memcheck) else ''
    errors = re.findall(r'ERROR SUMMARY: (\d+) errors', report)
    problems = []
    if not script and (code == 99 or not errors or int(errors[-1]) != 0):
        problems.append('memcheck errors')
    if 'PASS_REGULAR_EXPRESSION' in properties:
        # CTest's '.' matches line ends too.
        if not any(re.search(r, text, re.S) for r in properties['PASS_REGULAR_EXPRESSION']):
            problems.append('expected output missing')
    elif properties.get('WILL_FAIL'):
        if code == 0:
            problems.append('passed where it must fail')
    elif code != 0:
        problems.append('exit %d' % code)
    return name, problems, output, memcheck


failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, problems, output, memcheck in pool.map(run, tests):
        print('%-44s %s' % (name, ', '.join(problems) if problems else 'clean'))
        if problems:
            failed += 1
            for path, lines in ((memcheck, 40), (output, 20)):
                if os.path.exists(path):
                    print(''.join(open(path, errors='replace').readlines()[-lines:]))
print('memcheck: %d of %d tests clean' % (len(tests) - failed, len(tests)))
sys.exit(1 if failed else 0)
PYTHON
tests_checked=$(find "$memcheck_log" -name '*.memcheck.log' | wc -l)
if [ $memcheck_ok = 0 ]; then
  finding "the suite under valgrind memcheck ($memcheck_log/)"
else
  note "memcheck suite: $tests_checked tests, no memcheck error, no leak"
fi

stage ""
if [ $failed != 0 ]; then
  note "reliability: FAILED after $(($(date +%s) - started)) s"
  exit 1
fi
note "reliability: passed in $(($(date +%s) - started)) s"
