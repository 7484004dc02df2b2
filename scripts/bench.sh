#!/usr/bin/env bash
# Builds the benchmarks (linux-x86, Release) in build/bench-linux, runs them
# and prints their figures. Each module benchmark first checks its module's
# output bit for bit against a plain reference loop and fails if it differs.
# Arguments go to every benchmark executable (Google Benchmark's flags, e.g.
# --benchmark_repetitions=9 or --benchmark_min_time=1).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench-linux

scripts/setup.sh
cmake -S . -B "$dir" --toolchain cmake/toolchain-linux-x86.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSE_BUILD_BENCH=ON -DSE_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target se_bench -j "$(nproc)"

echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" \
  "(family $(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "model $(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo | head -n 1))"
status=0
for bench in bench_frame bench_delay bench_waveshaper bench_bridge bench_patch; do
  echo
  echo "== $bench"
  if [ ! -x "$dir/bin/$bench" ]; then
    echo "$bench was not built: its module's library target is missing" >&2
    status=1
    continue
  fi
  "$dir/bin/$bench" "$@" || status=1
done
exit $status
