# Functions that scripts/reliability.sh and scripts/fuzz.sh share: building
# the fuzz targets, running one for a time, reading its figures, measuring
# the source coverage of its corpus. Sourced from the project's root.

# Failed allocations come back as null, as from the host's allocator; the
# modules' answer to them is part of what is tested.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_build DIR [CMAKE ARGS...]: configures and builds the fuzz project in
# DIR (clang; -DSE_FUZZ_COVERAGE=ON for the coverage build). Runs that
# share DIR build one at a time.
fuzz_build() {
  local dir=$1
  mkdir -p "$dir"
  (
    flock 9
    cmake -S fuzz -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:2}" >/dev/null &&
      cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
  ) 9>"$dir.lock"
}

# The targets built in DIR, without the fuzz_ prefix.
fuzz_targets() {
  local exe
  for exe in "$1"/fuzz_*; do
    [ -x "$exe" ] && basename "$exe" | sed 's/^fuzz_//'
  done
}

# fuzz_run EXE CORPUS ARTIFACTS SECONDS LOG: fuzzes for SECONDS, keeping
# new inputs in CORPUS (seeded from fuzz/corpus/<target>) and faulting ones
# in ARTIFACTS. The fuzzing host refuses module arrays above 8 MiB itself
# (fuzz_host.cpp); the sanitizer's allocator refuses any block above 64 MiB.
fuzz_run() {
  local exe=$1 corpus=$2 artifacts=$3 seconds=$4 log=$5
  local target seeds
  target=$(basename "$exe" | sed 's/^fuzz_//')
  mapfile -t seeds < <(existing_dirs "fuzz/corpus/$target")
  mkdir -p "$corpus" "$artifacts"
  ASAN_OPTIONS=$ASAN_OPTIONS:max_allocation_size_mb=64 "$exe" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1
}

# The arguments that name directories (a target may have no seeds).
existing_dirs() {
  local dir
  for dir in "$@"; do
    [ -d "$dir" ] && echo "$dir"
  done
  return 0
}

# fuzz_fault LOG: true when the run's log shows a fault or the run did not end.
fuzz_fault() {
  grep -qE '^==[0-9]+==ERROR|FUZZ FAULT|runtime error|^SUMMARY: |Assertion failed' "$1" ||
    ! grep -q '^Done ' "$1"
}

# fuzz_figures LOG SECONDS: "N executions in S s (E exec/s), cov: C ft: F".
fuzz_figures() {
  local runs rate cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$1" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$1" | tail -n 1)
  echo "${runs:-?} executions in $2 s (${rate:-?} exec/s), ${cov:-cov: ?}"
}

# coverage_of EXE PROFDATA SOURCES...: "lines L, branches B" of the sources.
coverage_of() {
  llvm-cov report "$1" -instr-profile="$2" "${@:3}" |
    awk '$1 == "TOTAL" {print "lines " $10 ", branches " $13}'
}

# fuzz_coverage COVERAGE_BUILD TARGET LOG CORPUS...: replays every input of
# the corpora once through the coverage build and prints the coverage of
# what the target drives: its module (for the module targets) and the frame,
# or sehost's sources (sehost_*); fails when an input fails there.
fuzz_coverage() {
  local build=$1 target=$2 log=$3
  local profile=$build/$target corpora
  mapfile -t corpora < <(existing_dirs "${@:4}")
  rm -f "$profile.profraw"
  # The host refuses the large delay lines here as in the fuzz run; without
  # the sanitizer's allocator, a limit on the address space stops the rest.
  (
    ulimit -v 409600
    LLVM_PROFILE_FILE=$profile.profraw "$build/fuzz_$target" -runs=0 -rss_limit_mb=0 \
      "${corpora[@]}" >"$log" 2>&1
  ) || return 1
  llvm-profdata merge -sparse "$profile.profraw" -o "$profile.profdata" || return 1
  local exe=$build/fuzz_$target
  case $target in
  sehost_*)
    echo "tools/sehost $(coverage_of "$exe" "$profile.profdata" "$(pwd)/tools/sehost")"
    ;;
  *)
    if [ -d "modules/$target" ]; then
      echo -n "modules/$target $(coverage_of "$exe" "$profile.profdata" "$(pwd)/modules/$target"); "
    fi
    echo "frame $(coverage_of "$exe" "$profile.profdata" "$(pwd)/se_sdk")"
    ;;
  esac
}
