#!/usr/bin/env bash
# Counts the xruns of a live LV2 host, jalv under JACK, while busy processes
# load every CPU, for a native LV2 delay and for the bridge's x86-64 bundle of
# the delay se_echoline, whose module runs in the helper process. Cases:
#   native        swh-lv2's Fractionally Addressed Delay Line, in jalv itself
#   helper        the x86-64 bundle; the helper takes the JACK thread's
#                 SCHED_FIFO through the plugin's hand-over
#   helper-other  the same with the helper put back to SCHED_OTHER
#                 (chrt -o -p 0) before the load starts: what the hand-over buys
# Each run starts a JACK server of its own (a server name of its own, so no
# other server is touched; dummy backend, jackd -R -P 70, 64 frames at
# 44.1 kHz), jalv with the plugin between the server's capture and playback
# ports, then K busy loops at normal priority, and counts in the next N
# seconds the xruns the server reports, with its DSP load and the CPU time of
# jalv and of the helper (which show that the plugin runs). Runs of the cases
# alternate; one line per run, then the totals. Not part of the test command:
# it needs real-time priority (root, or an rtprio limit of 70 or more) and
# takes about N + 5 seconds per run.
#
#   scripts/bench-jack.sh [--seconds N] [--repeat R] [--load K]
#                         [--cases native,helper,helper-other] [--logs DIR]
#
# Defaults: 10 s, 3 runs of each case, K = the number of CPUs. --logs DIR
# keeps each run's logs (the server's, each line stamped with its time;
# jalv's; the DSP load). Installs jackd2, jalv and swh-lv2 through
# scripts/setup.sh --jack, builds sehost, the bridge and the delay in
# build/linux-x86, and writes the bundle into a temporary directory; that
# directory and every process the script starts are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
repeat=3
load=$(nproc)
cases=native,helper,helper-other
logs=
usage() {
  echo "usage: scripts/bench-jack.sh [--seconds N] [--repeat R] [--load K]" \
    "[--cases native,helper,helper-other] [--logs DIR]" >&2
  exit 2
}
whole() {
  if ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt "$3" ]; then
    echo "bench-jack: $1 wants a whole number of at least $3, not '$2'" >&2
    exit 2
  fi
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --seconds) whole "$1" "$2" 1 && seconds=$2 ;;
    --repeat) whole "$1" "$2" 1 && repeat=$2 ;;
    --load) whole "$1" "$2" 0 && load=$2 ;;
    --cases) cases=$2 ;;
    --logs) logs=$2 ;;
    *) usage ;;
  esac
  shift 2
done
IFS=, read -r -a case_list <<<"$cases"
for c in "${case_list[@]}"; do
  case $c in native | helper | helper-other) ;; *)
    echo "bench-jack: unknown case '$c' (native, helper, helper-other)" >&2
    exit 2
    ;;
  esac
done

scripts/setup.sh --jack
if [ "$(id -u)" != 0 ] && [ "$(ulimit -r)" != unlimited ] && [ "$(ulimit -r)" -lt 70 ]; then
  echo "bench-jack: needs real-time priority 70: run as root, or give the user an" >&2
  echo "rtprio limit (/etc/security/limits.d/, '@audio - rtprio 95', then log in again)" >&2
  exit 1
fi
if [ "$(uname -m)" != x86_64 ]; then
  echo "bench-jack: the x86-64 bundle needs an x86-64 machine" >&2
  exit 1
fi

echo "== build"
cmake --preset linux-x86 >/dev/null
cmake --build --preset linux-x86 -j "$(nproc)" \
  --target sehost se_echoline se_bridge se-bridge-helper se_bridge64 >/dev/null

native_uri=http://plugin.org.uk/swh-plugins/fadDelay
native_bundle=/usr/lib/lv2/fad_delay-swh.lv2
work=$(mktemp -d /tmp/bench-jack.XXXXXX)
running=() # every process this script started and has not stopped yet
cleanup() {
  local i
  for ((i = ${#running[@]} - 1; i >= 0; i--)); do stop "${running[i]}"; done
  if [ -n "$logs" ]; then
    mkdir -p "$logs"
    cp -r "$work"/run-* "$logs"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private LV2_PATH: the bridge's bundle and the native one only.
mkdir -p "$work/lv2"
bridge_uri=$(build/linux-x86/bin/sehost lv2 dist/linux-x86/se_echoline.so -o "$work/lv2/se_echoline.lv2" \
  --arch x86-64 --class lv2:DelayPlugin | sed -n 's/^  uri \([^ ]*\) .*/\1/p')
ln -s "$native_bundle" "$work/lv2/"
export LV2_PATH=$work/lv2
for uri in "$native_uri" "$bridge_uri"; do
  lv2ls | grep -qxF "$uri" || {
    echo "bench-jack: lv2ls does not list $uri" >&2
    exit 1
  }
done
# A server of our own; a client never starts one of its own accord.
export JACK_DEFAULT_SERVER=bench-jack-$$ JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1

# Waits up to 10 s for a command to succeed; else shows the log $1 and stops.
await() {
  local i log=$1
  shift
  for i in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "bench-jack: timed out waiting for: $*; $log says:" >&2
  tail -n 20 "$log" >&2
  exit 1
}
# CPU time (utime + stime) in clock ticks from /proc stat files; 0 for a
# process gone.
stat_ticks() {
  local file total=0 fields
  for file in "$@"; do
    fields=$(cut -d' ' -f14,15 "$file" 2>/dev/null) || continue
    total=$((total + ${fields% *} + ${fields#* }))
  done
  echo $total
}
# The CPU time of processes, all their threads.
ticks() {
  local pid files=()
  for pid in "$@"; do files+=("/proc/$pid/stat"); done
  stat_ticks "${files[@]}"
}
# The machine's busy (user, nice, system, irq, softirq) and stolen ticks.
machine_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8, $9}' /proc/stat; }
# The class and priority of the thread of process $1 that has used the most
# CPU time (the helper's thread that renders), as FIFO/65.
scheduling() {
  local busiest
  busiest=$(for task in /proc/"$1"/task/*; do
    echo "$(stat_ticks "$task/stat") ${task##*/}"
  done | sort -n | tail -n 1 | cut -d' ' -f2)
  chrt -p "$busiest" 2>/dev/null | sed -n 's/.*policy: SCHED_\(.*\)/\1/p;s/.*priority: /\//p' | tr -d '\n'
}
start() {
  "$@" &
  running+=($!)
}
# Ends one process that start() started: SIGTERM, SIGKILL after 3 s.
stop() {
  local i
  kill "$1" 2>/dev/null || true
  for i in $(seq 30); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for i in "${!running[@]}"; do [ "${running[i]}" != "$1" ] || unset "running[i]"; done
}

# One run of a case: prints "xruns client driver missed dsp_mean dsp_max
# jalv_ms helper_ms helper_scheduling restarts others steal".
run_case() {
  local name=$1 dir=$2 uri controls jackd_pid cpu_load_pid feeder jalv_pid helper=-
  mkdir -p "$dir"
  if [ "$name" = native ]; then
    uri=$native_uri controls=(-c delay=0.25 -c fb_db=-6)
  else
    uri=$bridge_uri controls=(-c feedback=5)
  fi
  # The server's reports, each line stamped with the time it came.
  # shellcheck disable=SC2016
  start bash -c 'exec jackd -R -P 70 -d dummy -r 44100 -p 64 >"$1.out" \
    2> >(while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$1.err")' - "$dir/jackd"
  jackd_pid=$!
  await "$dir/jackd.err" jack_lsp system:playback_1
  if grep -qi 'real-time\|realtime.*error' "$dir/jackd.err"; then
    echo "bench-jack: the JACK server may not use real-time priority:" >&2
    cat "$dir/jackd.err" >&2
    exit 1
  fi
  start stdbuf -oL jack_cpu_load >"$dir/load.out" 2>&1
  cpu_load_pid=$!
  # jalv runs until its standard input, a fifo that a sleep holds open, ends.
  # Each opens the fifo in its own process: an open waits for the other end.
  mkfifo "$dir/jalv.in"
  # shellcheck disable=SC2016 # expanded by that bash
  start bash -c 'exec "${@:3}" <"$1" >"$2" 2>&1' - "$dir/jalv.in" "$dir/jalv.log" jalv -n fx "${controls[@]}" "$uri"
  jalv_pid=$!
  # shellcheck disable=SC2016
  start bash -c 'exec sleep 100000 >"$1"' - "$dir/jalv.in"
  feeder=$!
  # The dummy backend's ports, so the plugin sits in the graph between them.
  await "$dir/jalv.log" jack_connect system:capture_1 fx:input
  jack_connect fx:output system:playback_1
  if [ "$name" != native ]; then
    await "$dir/jalv.log" pgrep -P "$jalv_pid" -x se-bridge-helpe
    helper=$(pgrep -P "$jalv_pid" -x se-bridge-helpe)
  fi
  sleep 1 # the first calls hand the JACK thread's scheduling to the helper
  if [ "$name" = helper-other ]; then chrt -a -o -p 0 "$helper"; fi

  local loops=() i
  for i in $(seq "$load"); do
    start nice -n 0 sh -c 'while :; do :; done'
    loops+=($!)
  done
  sleep 0.5
  # The window: the server's reports, the DSP load lines and the CPU time.
  local ours=("$jackd_pid" "$cpu_load_pid" "$jalv_pid" "${loops[@]}") err0 dsp0 jalv0 helper0 ours0 busy0 steal0 ns0
  [ "$helper" = - ] || ours+=("$helper")
  ns0=$(date +%s%N)
  err0=$(wc -l <"$dir/jackd.err")
  dsp0=$(wc -l <"$dir/load.out")
  read -r busy0 steal0 < <(machine_ticks)
  jalv0=$(ticks "$jalv_pid") helper0=$(ticks "$helper") ours0=$(ticks "${ours[@]}")
  sleep "$seconds"
  local err1 dsp1 jalv1 helper1 ours1 busy1 steal1 ns1 sched=-
  ns1=$(date +%s%N)
  err1=$(wc -l <"$dir/jackd.err")
  dsp1=$(wc -l <"$dir/load.out")
  read -r busy1 steal1 < <(machine_ticks)
  jalv1=$(ticks "$jalv_pid") helper1=$(ticks "$helper") ours1=$(ticks "${ours[@]}")
  if [ "$helper" != - ]; then
    sched=$(scheduling "$(pgrep -P "$jalv_pid" -x se-bridge-helpe | head -n 1)")
  fi
  for i in "${loops[@]}"; do stop "$i"; done

  sed -n "$((err0 + 1)),${err1}p" "$dir/jackd.err" >"$dir/window.err"
  sed -n "$((dsp0 + 1)),${dsp1}p" "$dir/load.out" >"$dir/window.load"
  local client driver missed dsp
  client=$(grep -c 'JackEngine::XRun' "$dir/window.err" || true)
  driver=$(grep -c 'JackTimedDriver::Process XRun' "$dir/window.err" || true)
  missed=$(grep -c 'ProcessGraphAsyncMaster: Process error' "$dir/window.err" || true)
  dsp=$(awk '/DSP load/ {s += $4; if ($4 > m) m = $4; n++} END {if (n) printf "%.1f %.1f", s / n, m; else print "- -"}' \
    "$dir/window.load")

  stop "$feeder" # jalv ends at the end of its input
  for i in $(seq 30); do
    kill -0 "$jalv_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop "$jalv_pid"
  stop "$cpu_load_pid"
  stop "$jackd_pid"
  rm -f "$dir/jalv.in"
  local restarts
  restarts=$(grep -c 'a new helper (pid' "$dir/jalv.log" || true)
  local tick window
  tick=$(getconf CLK_TCK)
  window=$(((ns1 - ns0) * tick / 1000000000)) # the window's length in ticks
  echo "$((client + driver)) $client $driver $missed $dsp $(((jalv1 - jalv0) * 1000 / tick))" \
    "$(((helper1 - helper0) * 1000 / tick)) $sched $restarts" \
    "$(awk -v t=$(((busy1 - busy0) - (ours1 - ours0))) -v w=$window 'BEGIN {printf "%.1f", (t > 0 ? t / w : 0)}')" \
    "$(awk -v t=$((steal1 - steal0)) -v w=$((window * $(nproc))) 'BEGIN {printf "%.1f", 100 * t / w}')"
}

echo "== jalv under JACK (dummy, 64 frames at 44.1 kHz, -R -P 70), $load busy processes" \
  "on $(nproc) CPUs, $seconds s per run"
echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "native: $native_uri; bridge: $bridge_uri"
declare -A sum low high
row() { printf '%-13s %3s %6s %6s %6s %6s %6s %7s %7s %9s %-8s %8s %6s %6s\n' "$@"; }
row case run xruns client driver missed 'DSP %' 'DSP max' 'jalv ms' 'helper ms' \
  helper restarts others 'steal%'
for run in $(seq "$repeat"); do
  for c in "${case_list[@]}"; do
    run_case "$c" "$work/run-$run-$c" >"$work/result"
    read -r total rest <"$work/result"
    # shellcheck disable=SC2086 # the fields of the result
    row "$c" "$run" "$total" $rest
    sum[$c]=$((${sum[$c]:-0} + total))
    [ -n "${low[$c]:-}" ] && [ "${low[$c]}" -le "$total" ] || low[$c]=$total
    [ -n "${high[$c]:-}" ] && [ "${high[$c]}" -ge "$total" ] || high[$c]=$total
  done
done
for c in "${case_list[@]}"; do
  echo "$c: ${sum[$c]} xruns in $repeat runs (${low[$c]} to ${high[$c]} per run)"
done
cat <<EOF
xruns: the server's xrun reports in each $seconds s window, each one an xrun notification
  to every client: client = a client not finished when a cycle began (JackEngine::XRun),
  driver = the server's own cycle late (JackTimedDriver::Process XRun). missed: cycles
  that began with the graph not finished (ProcessGraphAsyncMaster: Process error).
DSP %: the server's DSP load, once a second (jack_cpu_load): mean and max. jalv ms,
  helper ms: their CPU time in the window. helper: its scheduling at the end.
  restarts: helpers restarted after a missed deadline. others: CPUs kept busy by
  processes other than this benchmark's; steal%: time the hypervisor took.
EOF
