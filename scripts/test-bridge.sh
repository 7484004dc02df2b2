#!/usr/bin/env bash
# The plugin bridge in real hosts: generates the LV2 and LADSPA plugins of
# both modules, validates the bundles, and checks that every host renders
# them bit-identically to `sehost render` (delayed by the bridge's 64-frame
# block): lv2apply (1 frame per call), lv2proc (512, and 100), ecasound
# (LV2 and LADSPA, and three instances in one chain), applyplugin against
# `--format pcm16`, and a wave-shaper that sleeps. i386 hosts load the 32-bit bridge in process; the amd64
# hosts (unpacked by scripts/bridge-amd64-tools.sh) load the 64-bit bridge,
# which runs the module in a helper. Last, a helper that is killed, and one
# that hangs, mid-render give silence and a restart, not a hung host.
# Needs the linux-x86 build; scripts/test.sh calls it after the ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s%N)
bin=$PWD/build/linux-x86/bin
dist=$PWD/dist/linux-x86
work=$PWD/build/bridge-test
rm -rf "$work"
mkdir -p "$work/lv2-i386" "$work/lv2-x86-64" "$work/ladspa" "$work/wav"
for tool in lv2apply lv2proc ecasound applyplugin lv2_validate; do
  command -v "$tool" >/dev/null || { echo "test-bridge: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
amd64=$(scripts/bridge-amd64-tools.sh)
wav=$work/wav
failures=0
checks=0

sehost() { "$bin/sehost" "$@" >/dev/null; }
# expect OUT REF SHIFT WHAT
expect() {
  checks=$((checks + 1))
  if result=$("$bin/se-wav-compare" "$1" "$2" --shift "$3"); then
    printf '  ok    %-58s %s\n' "$4" "$result"
  else
    printf '  FAIL  %-58s %s\n' "$4" "$result"
    failures=$((failures + 1))
  fi
}

# Both modules, with settings given on both sides in the pins' own terms:
# volts for audio pins (exact in binary, so "6.5" and "6.5V" are the same float).
modules=(Module se_echoline)
declare -A pins values
pins[Module]='--pin Shape=2.5V --pin Limit=5V'
values[Module]='shape=2.5 limit=5'
pins[se_echoline]='--pin Modulation=2.5V --pin Cut=6.5V --pin Feedback=6V --pin Max Delay (sec)=0.3'
values[se_echoline]='modulation=2.5 cut=6.5 feedback=6 max_delay_sec=0.3'

# sehost render with the module's settings: LIB IN OUT [more]
render() {
  local module=$1 in=$2 out=$3
  shift 3
  local args=()
  read -ra words <<<"${pins[$module]}"
  # Re-join "--pin NAME WITH BLANKS=V" into one argument per --pin.
  local current=""
  for w in "${words[@]}"; do
    if [ "$w" = --pin ]; then
      [ -n "$current" ] && args+=(--pin "$current")
      current=""
    else
      current=${current:+$current }$w
    fi
  done
  args+=(--pin "$current")
  sehost render "$dist/$module.so" -i "$in" -o "$out" "${args[@]}" "$@"
}

echo "== bridge: bundles"
sehost generate pluck -o "$wav/in.wav" --length 1
declare -A uri label
for module in "${modules[@]}"; do
  sehost lv2 "$dist/$module.so" -o "$work/lv2-i386/$module.lv2"
  sehost lv2 "$dist/$module.so" -o "$work/lv2-x86-64/$module.lv2" --arch x86-64
  sehost ladspa "$dist/$module.so" -o "$work/ladspa"
  uri[$module]=$(sed -n 's/^uri\t//p' "$work/lv2-i386/$module.lv2/${module}_bridge.bridge")
  label[$module]=$(sed -n 's/^label\t//p' "$work/ladspa/${module}_bridge.bridge")
  for arch in i386 x86-64; do
    checks=$((checks + 1))
    if report=$(lv2_validate "$work/lv2-$arch/$module.lv2"/*.ttl 2>&1) &&
       grep -q "Found 0 errors" <<<"$report"; then
      printf '  ok    %-58s\n' "lv2_validate $module.lv2 ($arch)"
    else
      printf '  FAIL  lv2_validate %s.lv2 (%s)\n%s\n' "$module" "$arch" "$report"
      failures=$((failures + 1))
    fi
  done
  render "$module" "$wav/in.wav" "$wav/$module.ref.wav"
  render "$module" "$wav/in.wav" "$wav/$module.ref16.wav" --format pcm16
  # Three instances in a row, for the chain.
  render "$module" "$wav/$module.ref.wav" "$wav/$module.ref2.wav"
  render "$module" "$wav/$module.ref2.wav" "$wav/$module.ref3.wav"
done
# The wave-shaper with every input on a control port: it asks to sleep, and
# the bridge, like sehost, stops calling it and holds its output.
resting=urn:sehost-bridge:test-resting-shaper
for arch in i386 x86-64; do
  sehost lv2 "$dist/Module.so" -o "$work/lv2-$arch/Resting.lv2" --arch $arch \
    --control "Signal In" --uri $resting
done
sehost render "$dist/Module.so" -o "$wav/resting.ref.wav" --length 1 \
  --pin "Signal In=3V" --pin Shape=2.5V --pin Limit=5V

# Host arguments from "sym=value sym=value".
lv2apply_args() { for kv in $1; do printf -- '-c\n%s\n%s\n' "${kv%%=*}" "${kv#*=}"; done; }
lv2proc_args() { for kv in $1; do printf -- '-c\n%s:%s\n' "${kv%%=*}" "${kv#*=}"; done; }
ecasound_values() { local v=""; for kv in $1; do v+=",${kv#*=}"; done; printf '%s' "$v"; }

for route in i386 x86-64; do
  if [ $route = i386 ]; then
    tools=/usr/bin
    what="i386, in process"
  else
    tools=$amd64
    what="amd64, through the helper"
  fi
  echo "== bridge: LV2 hosts, $what"
  export LV2_PATH=$work/lv2-$route
  for module in "${modules[@]}"; do
    out=$wav/$module.$route
    ref=$wav/$module.ref.wav
    mapfile -t a < <(lv2apply_args "${values[$module]}")
    "$tools/lv2apply" -i "$wav/in.wav" -o "$out.lv2apply.wav" "${a[@]}" "${uri[$module]}"
    expect "$out.lv2apply.wav" "$ref" 64 "$module: lv2apply"
    mapfile -t a < <(lv2proc_args "${values[$module]}")
    "$tools/lv2proc" -i "$wav/in.wav" -o "$out.lv2proc.wav" "${a[@]}" "${uri[$module]}" >/dev/null
    expect "$out.lv2proc.wav" "$ref" 64 "$module: lv2proc"
    "$tools/lv2proc" -n 100 -i "$wav/in.wav" -o "$out.lv2proc100.wav" "${a[@]}" "${uri[$module]}" >/dev/null
    expect "$out.lv2proc100.wav" "$ref" 64 "$module: lv2proc, 100 frames per call"
  done
  # ecasound takes half a second to start and stop: one run, one chain per case.
  chains=()
  for module in "${modules[@]}"; do
    e="-elv2:${uri[$module]}$(ecasound_values "${values[$module]}")"
    chains+=(-a:$module-one -i "$wav/in.wav" -o "$wav/$module.$route.ecasound.wav" "$e")
    chains+=(-a:$module-three -i "$wav/in.wav" -o "$wav/$module.$route.chain.wav" "$e" "$e" "$e")
  done
  chains+=(-a:resting -i "$wav/in.wav" -o "$wav/resting.$route.wav" "-elv2:$resting,3,2.5,5")
  "$tools/ecasound" -q -f:f32_le,1,44100 "${chains[@]}" >/dev/null
  expect "$wav/resting.$route.wav" "$wav/resting.ref.wav" 64 "Module, all inputs steady: it sleeps (ecasound)"
  for module in "${modules[@]}"; do
    expect "$wav/$module.$route.ecasound.wav" "$wav/$module.ref.wav" 64 "$module: ecasound"
    expect "$wav/$module.$route.chain.wav" "$wav/$module.ref3.wav" 192 \
      "$module: three instances chained in ecasound"
  done
done

echo "== bridge: LADSPA hosts, i386"
export LADSPA_PATH=$work/ladspa
for module in "${modules[@]}"; do
  out=$wav/$module.ladspa
  read -ra v <<<"$(for kv in ${values[$module]}; do printf '%s ' "${kv#*=}"; done)"
  applyplugin "$wav/in.wav" "$out.applyplugin.wav" "${module}_bridge.so" "${label[$module]}" "${v[@]}" >/dev/null
  expect "$out.applyplugin.wav" "$wav/$module.ref16.wav" 64 "$module: applyplugin against --format pcm16"
done
chains=()
for module in "${modules[@]}"; do
  chains+=(-a:$module -i "$wav/in.wav" -o "$wav/$module.ladspa.ecasound.wav"
    "-el:${label[$module]}$(ecasound_values "${values[$module]}")")
done
ecasound -q -f:f32_le,1,44100 "${chains[@]}" >/dev/null
for module in "${modules[@]}"; do
  expect "$wav/$module.ladspa.ecasound.wav" "$wav/$module.ref.wav" 64 "$module: ecasound (LADSPA)"
done

echo "== bridge: a helper that fails mid-render (amd64 lv2apply)"
export LV2_PATH=$work/lv2-x86-64
sehost generate sine -o "$wav/long.wav" --length 8 --freq 220 --amp 0.5
# fail SIGNAL WHAT: sends SIGNAL to the helper of a running lv2apply; the host
# must finish, report the failure and the restart once each, and the output
# must hold a silent stretch with sound after it.
fail() {
  local signal=$1 what=$2 err=$wav/fail-$1.err out=$wav/fail-$1.wav
  checks=$((checks + 1))
  SE_BRIDGE_DEADLINE_MS=200 timeout 30 "$amd64/lv2apply" -i "$wav/long.wav" -o "$out" \
    -c shape 2.5 -c limit 5 "${uri[Module]}" 2>"$err" &
  # timeout's child is the host, the host's child the helper.
  local host=$! helper=""
  for _ in $(seq 100); do
    helper=$(pgrep -P "$(pgrep -P "$host" | head -1)" 2>/dev/null || true)
    [ -n "$helper" ] && break
    sleep 0.02
  done
  sleep 0.2
  [ -n "$helper" ] && kill "-$signal" "$helper"
  local rc=0
  wait "$host" || rc=$?
  local silence
  silence=$("$bin/se-wav-compare" "$out" --zeros 64 2>&1) || rc=1$rc
  local reports restarts
  reports=$(grep -c "the helper (pid $helper)" "$err" || true)
  restarts=$(grep -c "a new helper" "$err" || true)
  if [ -n "$helper" ] && [ "$rc" = 0 ] && [ "$reports" = 1 ] && [ "$restarts" = 1 ]; then
    printf '  ok    %-58s %s\n' "$what" "${silence#*: }"
  else
    printf '  FAIL  %s (host status %s, %s failure reports, %s restarts): %s\n' "$what" "$rc" \
      "$reports" "$restarts" "$silence"
    cat "$err"
    failures=$((failures + 1))
  fi
}
fail KILL "killed helper: silence, one report, a restart"
fail STOP "hung helper: deadline, silence, one report, a restart"

elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "== bridge: $((checks - failures)) of $checks checks passed ($((elapsed_ms / 1000)).$(printf %03d $((elapsed_ms % 1000))) s)"
[ $failures = 0 ]
