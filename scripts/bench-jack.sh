#!/usr/bin/env bash
# A live LV2 host, jalv under JACK, with instances of a delay: the CPU time
# of the hosts and of the bridge's helpers, the server's DSP load and its
# xruns. Cases:
#   native        swh-lv2's Fractionally Addressed Delay Line, in jalv itself
#   in-process    the i386 bundle of the delay se_echoline, in the i386 jalv
#                 (a JACK client of the same server; unpacked into
#                 build/i386-tools: Debian ships jalv Multi-Arch: no)
#   helper        the x86-64 bundle, its module in the helper: the pipelined
#                 route (jalv gives its period as the maximum block length)
#   helper-sync   the same on the synchronous route (SE_BRIDGE_ROUTE=sync)
#   helper-other  the synchronous route with the helper put back to
#                 SCHED_OTHER (chrt -o -p 0) before the window: what the
#                 scheduling hand-over buys
#   helper-stop   the pipelined route, with the first instance's helper
#                 stopped (SIGSTOP) for 0.5 s in the middle of the window
#   sync-stop     the same on the synchronous route
# Each run starts a JACK server of its own (a server name of its own, so no
# other server is touched; dummy backend, jackd -R -P 70, the period and
# rate given), one jalv per instance, each between the server's capture and
# playback ports (side by side, as tracks), then K busy loops at normal
# priority, and measures the next N seconds. Runs are interleaved: for each
# repeat, each period, each instance count, each case. One line per run,
# then the totals. Not part of the test command: it needs real-time priority
# (root, or an rtprio limit of 70 or more) and takes about N + 5 seconds per
# run.
#
#   scripts/bench-jack.sh [--seconds N] [--repeat R] [--load K] [--rate HZ]
#                         [--periods 64,256] [--instances 1,8,16]
#                         [--cases native,in-process,helper,...] [--logs DIR]
#
# Defaults: 10 s, 3 runs of each, no busy loops, 48000 Hz, periods 64 and
# 256, 1, 8 and 16 instances, the cases native, in-process, helper,
# helper-sync, helper-stop. --logs DIR keeps each run's logs (the server's,
# each line stamped with its time; jalv's; the DSP load). Installs jackd2,
# jalv and swh-lv2 through scripts/setup.sh --jack, builds sehost, the
# bridge and the delay in build/linux-x86, and writes the bundles into a
# temporary directory; that directory and every process the script starts
# are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=10
repeat=3
load=0
rate=48000
periods=64,256
instances=1,8,16
all_cases=native,in-process,helper,helper-sync,helper-other,helper-stop,sync-stop
cases=native,in-process,helper,helper-sync,helper-stop
logs=
usage() {
  echo "usage: scripts/bench-jack.sh [--seconds N] [--repeat R] [--load K] [--rate HZ]" \
    "[--periods 64,256] [--instances 1,8,16] [--cases $all_cases] [--logs DIR]" >&2
  exit 2
}
whole() {
  if ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt "$3" ]; then
    echo "bench-jack: $1 wants a whole number of at least $3, not '$2'" >&2
    exit 2
  fi
}
# A list of whole numbers of at least 1.
wholes() {
  local n
  IFS=, read -r -a list <<<"$2"
  for n in "${list[@]}"; do whole "$1" "$n" 1; done
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --seconds) whole "$1" "$2" 1 && seconds=$2 ;;
    --repeat) whole "$1" "$2" 1 && repeat=$2 ;;
    --load) whole "$1" "$2" 0 && load=$2 ;;
    --rate) whole "$1" "$2" 1 && rate=$2 ;;
    --periods) wholes "$1" "$2" && periods=$2 ;;
    --instances) wholes "$1" "$2" && instances=$2 ;;
    --cases) cases=$2 ;;
    --logs) logs=$2 ;;
    *) usage ;;
  esac
  shift 2
done
IFS=, read -r -a case_list <<<"$cases"
IFS=, read -r -a period_list <<<"$periods"
IFS=, read -r -a instance_list <<<"$instances"
for c in "${case_list[@]}"; do
  [[ ,$all_cases, == *,$c,* ]] || {
    echo "bench-jack: unknown case '$c' ($all_cases)" >&2
    exit 2
  }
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

# The i386 jalv, for the plugin in process: unpacked beside the amd64 one
# (its libraries come with scripts/setup.sh).
i386_jalv=$PWD/build/i386-tools/usr/bin/jalv
if [ ! -x "$i386_jalv" ]; then
  mkdir -p build/i386-tools/debs
  (cd build/i386-tools/debs && apt-get download -q jalv:i386 >&2)
  dpkg-deb -x build/i386-tools/debs/jalv_*_i386.deb build/i386-tools
fi

# A private LV2_PATH: the bridge's bundles and the native one only.
mkdir -p "$work/lv2"
bundle() {
  build/linux-x86/bin/sehost lv2 dist/linux-x86/se_echoline.so -o "$work/lv2/se_echoline-$1.lv2" \
    --arch "$1" --class lv2:DelayPlugin | sed -n 's/^  uri \([^ ]*\) .*/\1/p'
}
bridge_uri=$(bundle x86-64)
inproc_uri=$(bundle i386)
ln -s "$native_bundle" "$work/lv2/"
export LV2_PATH=$work/lv2
for uri in "$native_uri" "$bridge_uri" "$inproc_uri"; do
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

# One run of a case: CASE DIR INSTANCES PERIOD; prints "xruns client driver
# missed dsp_mean dsp_max host_ms helper_ms server_ms helper_scheduling
# restarts late others steal".
run_case() {
  local name=$1 dir=$2 count=$3 period=$4 uri controls jackd_pid cpu_load_pid i jalv=jalv
  local route_env=()
  mkdir -p "$dir"
  case $name in
    native) uri=$native_uri controls=(-c delay=0.25 -c fb_db=-6) ;;
    in-process) uri=$inproc_uri controls=(-c feedback=5) jalv=$i386_jalv ;;
    *) uri=$bridge_uri controls=(-c feedback=5) ;;
  esac
  case $name in helper-sync | helper-other | sync-stop) route_env=(SE_BRIDGE_ROUTE=sync) ;; esac
  # The server's reports, each line stamped with the time it came.
  # shellcheck disable=SC2016
  start bash -c 'exec jackd -R -P 70 -d dummy -r "$2" -p "$3" >"$1.out" \
    2> >(while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$1.err")' - \
    "$dir/jackd" "$rate" "$period"
  jackd_pid=$!
  await "$dir/jackd.err" jack_lsp system:playback_1
  if grep -qi 'real-time\|realtime.*error' "$dir/jackd.err"; then
    echo "bench-jack: the JACK server may not use real-time priority:" >&2
    cat "$dir/jackd.err" >&2
    exit 1
  fi
  start stdbuf -oL jack_cpu_load >"$dir/load.out" 2>&1
  cpu_load_pid=$!
  # Each jalv runs until its standard input, a fifo that a sleep holds open,
  # ends. Each opens the fifo in its own process: an open waits for the other end.
  local hosts=() feeders=() helpers=()
  for ((i = 1; i <= count; i++)); do
    mkfifo "$dir/jalv$i.in"
    # shellcheck disable=SC2016 # expanded by that bash
    start env "${route_env[@]}" bash -c 'exec "${@:3}" <"$1" >"$2" 2>&1' - "$dir/jalv$i.in" \
      "$dir/jalv$i.log" "$jalv" -n "fx$i" "${controls[@]}" "$uri"
    hosts+=($!)
    # shellcheck disable=SC2016
    start bash -c 'exec sleep 100000 >"$1"' - "$dir/jalv$i.in"
    feeders+=($!)
  done
  # The dummy backend's ports, each instance between them, as a track.
  for ((i = 1; i <= count; i++)); do
    await "$dir/jalv$i.log" jack_connect system:capture_1 "fx$i:input"
    jack_connect "fx$i:output" system:playback_1
    if [ "$uri" = "$bridge_uri" ]; then
      await "$dir/jalv$i.log" pgrep -P "${hosts[i - 1]}" -x se-bridge-helpe
      helpers+=("$(pgrep -P "${hosts[i - 1]}" -x se-bridge-helpe)")
    fi
  done
  sleep 1 # the first calls hand the JACK thread's scheduling to the helpers
  if [ "$name" = helper-other ]; then
    for i in "${helpers[@]}"; do chrt -a -o -p 0 "$i"; done
  fi

  local loops=()
  for ((i = 0; i < load; i++)); do
    start nice -n 0 sh -c 'while :; do :; done'
    loops+=($!)
  done
  sleep 0.5
  # The window: the server's reports, the DSP load lines and the CPU time.
  local ours=("$jackd_pid" "$cpu_load_pid" "${hosts[@]}" "${helpers[@]}" "${loops[@]}")
  local err0 dsp0 host0 helper0 server0 ours0 busy0 steal0 ns0
  ns0=$(date +%s%N)
  err0=$(wc -l <"$dir/jackd.err")
  dsp0=$(wc -l <"$dir/load.out")
  read -r busy0 steal0 < <(machine_ticks)
  host0=$(ticks "${hosts[@]}") helper0=$(ticks "${helpers[@]}") server0=$(ticks "$jackd_pid")
  ours0=$(ticks "${ours[@]}")
  if [[ $name == *-stop ]]; then
    sleep "$(awk -v s="$seconds" 'BEGIN {print s / 2}')"
    kill -STOP "${helpers[0]}"
    sleep 0.5
    kill -CONT "${helpers[0]}" 2>/dev/null || true # a helper killed as hung is gone
    sleep "$(awk -v s="$seconds" 'BEGIN {print s / 2 - 0.5}')"
  else
    sleep "$seconds"
  fi
  local err1 dsp1 host1 helper1 server1 ours1 busy1 steal1 ns1 sched=-
  ns1=$(date +%s%N)
  err1=$(wc -l <"$dir/jackd.err")
  dsp1=$(wc -l <"$dir/load.out")
  read -r busy1 steal1 < <(machine_ticks)
  host1=$(ticks "${hosts[@]}") helper1=$(ticks "${helpers[@]}") server1=$(ticks "$jackd_pid")
  ours1=$(ticks "${ours[@]}")
  if [ ${#helpers[@]} -gt 0 ]; then
    sched=$(scheduling "$(pgrep -P "${hosts[0]}" -x se-bridge-helpe | head -n 1)")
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

  for i in "${feeders[@]}"; do stop "$i"; done # each jalv ends at the end of its input
  for i in "${hosts[@]}"; do stop "$i"; done
  stop "$cpu_load_pid"
  stop "$jackd_pid"
  rm -f "$dir"/jalv*.in
  local restarts late
  restarts=$(cat "$dir"/jalv*.log | grep -c 'a new helper (pid' || true)
  late=$(cat "$dir"/jalv*.log | grep -c 'was late' || true)
  local tick window helper_ms
  tick=$(getconf CLK_TCK)
  window=$(((ns1 - ns0) * tick / 1000000000)) # the window's length in ticks
  # The stopped helper may have been replaced, and its CPU time lost with it.
  helper_ms=$(((helper1 - helper0) * 1000 / tick))
  [[ $name != *-stop ]] || helper_ms=-
  echo "$((client + driver)) $client $driver $missed $dsp $(((host1 - host0) * 1000 / tick))" \
    "$helper_ms $(((server1 - server0) * 1000 / tick)) $sched" \
    "$restarts $late" \
    "$(awk -v t=$(((busy1 - busy0) - (ours1 - ours0))) -v w=$window 'BEGIN {printf "%.1f", (t > 0 ? t / w : 0)}')" \
    "$(awk -v t=$((steal1 - steal0)) -v w=$((window * $(nproc))) 'BEGIN {printf "%.1f", 100 * t / w}')"
}

echo "== jalv under JACK (dummy, -R -P 70, $rate Hz), one jalv per instance, $load busy" \
  "processes on $(nproc) CPUs, $seconds s per run"
echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "native: $native_uri; in process: $inproc_uri; helper: $bridge_uri"
declare -A sum low high cpus
row() { printf '%-12s %4s %3s %3s %5s %6s %6s %6s %5s %5s %7s %7s %7s %-7s %4s %4s %5s %5s\n' "$@"; }
row case frames n run xruns client driver missed 'DSP%' 'max' 'host ms' 'help ms' 'jack ms' \
  helper rest late other steal
for run in $(seq "$repeat"); do
  for period in "${period_list[@]}"; do
    for count in "${instance_list[@]}"; do
      for c in "${case_list[@]}"; do
        key="$c $period $count"
        run_case "$c" "$work/run-$run-$c-$period-$count" "$count" "$period" >"$work/result"
        read -r total rest <"$work/result"
        # shellcheck disable=SC2086 # the fields of the result
        row "$c" "$period" "$count" "$run" "$total" $rest
        read -r _ _ _ _ _ _ host_ms helper_ms _ <"$work/result"
        sum[$key]=$((${sum[$key]:-0} + total))
        cpus[$key]="${cpus[$key]:+${cpus[$key]}, }$(awk -v h="$host_ms" -v p="$helper_ms" -v s="$seconds" \
          'BEGIN {if (p == "-") print "-"; else printf "%.3f", (h + p) / 1000 / s}')"
        [ -n "${low[$key]:-}" ] && [ "${low[$key]}" -le "$total" ] || low[$key]=$total
        [ -n "${high[$key]:-}" ] && [ "${high[$key]}" -ge "$total" ] || high[$key]=$total
      done
    done
  done
done
echo "== totals: xruns in $repeat runs (lowest to highest per run); CPUs of hosts and helpers, per run"
for period in "${period_list[@]}"; do
  for count in "${instance_list[@]}"; do
    for c in "${case_list[@]}"; do
      key="$c $period $count"
      printf '%-12s %4s frames %2s instances: %4s xruns (%s to %s); CPUs %s\n' "$c" "$period" \
        "$count" "${sum[$key]}" "${low[$key]}" "${high[$key]}" "${cpus[$key]}"
    done
  done
done
cat <<EOF
xruns: the server's xrun reports in each $seconds s window, each one an xrun notification
  to every client: client = a client not finished when a cycle began (JackEngine::XRun),
  driver = the server's own cycle late (JackTimedDriver::Process XRun). missed: cycles
  that began with the graph not finished (ProcessGraphAsyncMaster: Process error).
DSP%, max: the server's DSP load, once a second (jack_cpu_load): mean and max. host ms,
  help ms, jack ms: the CPU time in the window of all the jalvs, of all the helpers and
  of the server (help ms "-" in a stop case, whose stopped helper may have been killed
  and replaced). helper: the first helper's scheduling at the end. rest: helpers
  restarted after a missed deadline; late: "was late" reports. other: CPUs kept busy
  by processes other than this benchmark's; steal: % of time the hypervisor took.
EOF
