#!/usr/bin/env bash
# The plugin bridge in real hosts: generates the LV2 and LADSPA plugins of
# both modules, validates the bundles, and checks that every host renders
# them bit-identically to `sehost render` (delayed by the bridge's 64-frame
# block): lv2apply (1 frame per call), lv2proc (512, and 100), ecasound
# (LV2 and LADSPA, and three instances in one chain), applyplugin against
# `--format pcm16`, and a wave-shaper that sleeps. i386 hosts load the 32-bit bridge in process; the amd64
# hosts (unpacked by scripts/bridge-amd64-tools.sh) load the 64-bit bridge,
# which runs the module in a helper. On both routes, se-bridge-drive (a small
# LV2 host of the tests) checks that controls changed between calls take
# effect at the call's first frame, as `sehost render --at` has them, and
# that activating an instance again starts it without history; and that a
# helper that may not follow the host thread into SCHED_FIFO is reported once. The two
# architectures' bundles have their own URIs, each host finding its own with
# both on LV2_PATH; the shipped plugins of both architectures, installed into
# one directory, are listed once each with their own names and binaries, and
# each host renders its own; the 64-bit LADSPA plugin runs in amd64 ecasound; the
# Turtle files say what hosts read (versions, class, licence, units, port
# properties), checked triple by triple. Last, a helper that is killed, and
# one that hangs, mid-render give silence and a restart, not a hung host.
# Needs the linux-x86 build; scripts/test.sh calls it after the ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s%N)
bin=$PWD/build/linux-x86/bin
dist=$PWD/dist/linux-x86
work=$PWD/build/bridge-test
rm -rf "$work"
mkdir -p "$work/lv2-i386" "$work/lv2-x86-64" "$work/ladspa" "$work/wav"
for tool in lv2apply lv2proc ecasound applyplugin lv2_validate sordi; do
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
declare -A uri uri64 label
declare -A class=([Module]=lv2:WaveshaperPlugin [se_echoline]=lv2:DelayPlugin)
mkdir -p "$work/ladspa-x86-64"
for module in "${modules[@]}"; do
  for arch in i386 x86-64; do
    sehost lv2 "$dist/$module.so" -o "$work/lv2-$arch/$module.lv2" --arch $arch \
      --class "${class[$module]}" --license ISC --author "Module Maker <maker@example.org>" \
      --plugin-version 4.2
  done
  sehost ladspa "$dist/$module.so" -o "$work/ladspa" --license ISC \
    --author "Module Maker <maker@example.org>"
  sehost ladspa "$dist/$module.so" -o "$work/ladspa-x86-64" --arch x86-64
  uri[$module]=$(sed -n 's/^uri\t//p' "$work/lv2-i386/$module.lv2/${module}_bridge.bridge")
  uri64[$module]=$(sed -n 's/^uri\t//p' "$work/lv2-x86-64/$module.lv2/${module}_bridge.bridge")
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
  # The licence is the descriptor's Copyright field, the author its Maker.
  checks=$((checks + 1))
  analysis=$(LADSPA_PATH=$work/ladspa analyseplugin "${module}_bridge.so")
  copyright=$(sed -n 's/^Copyright: //p' <<<"$analysis")
  maker=$(sed -n 's/^Maker: //p' <<<"$analysis")
  if [ "$copyright" = '"ISC"' ] && [ "$maker" = '"Module Maker <maker@example.org>"' ]; then
    printf '  ok    %-58s\n' "LADSPA Copyright and Maker: licence, author ($module)"
  else
    printf '  FAIL  LADSPA Copyright and Maker of %s: %s, %s\n' "$module" "$copyright" "$maker"
    failures=$((failures + 1))
  fi
  render "$module" "$wav/in.wav" "$wav/$module.ref.wav"
  render "$module" "$wav/in.wav" "$wav/$module.ref16.wav" --format pcm16
  # Three instances in a row, for the chain.
  render "$module" "$wav/$module.ref.wav" "$wav/$module.ref2.wav"
  render "$module" "$wav/$module.ref2.wav" "$wav/$module.ref3.wav"
done
# The wave-shaper with every input on a control port: it asks to sleep, and
# the bridge, like sehost, stops calling it and holds its output.
for arch in i386 x86-64; do
  sehost lv2 "$dist/Module.so" -o "$work/lv2-$arch/Resting.lv2" --arch $arch \
    --control "Signal In" --uri urn:sehost-bridge:test-resting-shaper-$arch
done
sehost render "$dist/Module.so" -o "$wav/resting.ref.wav" --length 1 \
  --pin "Signal In=3V" --pin Shape=2.5V --pin Limit=5V

# Host arguments from "sym=value sym=value".
lv2apply_args() { for kv in $1; do printf -- '-c\n%s\n%s\n' "${kv%%=*}" "${kv#*=}"; done; }
lv2proc_args() { for kv in $1; do printf -- '-c\n%s:%s\n' "${kv%%=*}" "${kv#*=}"; done; }
ecasound_values() { local v=""; for kv in $1; do v+=",${kv#*=}"; done; printf '%s' "$v"; }

for route in i386 x86-64; do
  declare -n uris=uri
  if [ $route = i386 ]; then
    tools=/usr/bin
    what="i386, in process"
  else
    tools=$amd64
    what="amd64, through the helper"
    declare -n uris=uri64
  fi
  echo "== bridge: LV2 hosts, $what; both architectures' bundles on LV2_PATH"
  # Each host takes its own architecture's plugin by its URI.
  export LV2_PATH=$work/lv2-i386:$work/lv2-x86-64
  for module in "${modules[@]}"; do
    out=$wav/$module.$route
    ref=$wav/$module.ref.wav
    mapfile -t a < <(lv2apply_args "${values[$module]}")
    "$tools/lv2apply" -i "$wav/in.wav" -o "$out.lv2apply.wav" "${a[@]}" "${uris[$module]}"
    expect "$out.lv2apply.wav" "$ref" 64 "$module: lv2apply"
    mapfile -t a < <(lv2proc_args "${values[$module]}")
    "$tools/lv2proc" -i "$wav/in.wav" -o "$out.lv2proc.wav" "${a[@]}" "${uris[$module]}" >/dev/null
    expect "$out.lv2proc.wav" "$ref" 64 "$module: lv2proc"
    "$tools/lv2proc" -n 100 -i "$wav/in.wav" -o "$out.lv2proc100.wav" "${a[@]}" "${uris[$module]}" >/dev/null
    expect "$out.lv2proc100.wav" "$ref" 64 "$module: lv2proc, 100 frames per call"
  done
  # ecasound takes half a second to start and stop: one run, one chain per case.
  chains=()
  for module in "${modules[@]}"; do
    e="-elv2:${uris[$module]}$(ecasound_values "${values[$module]}")"
    chains+=(-a:$module-one -i "$wav/in.wav" -o "$wav/$module.$route.ecasound.wav" "$e")
    chains+=(-a:$module-three -i "$wav/in.wav" -o "$wav/$module.$route.chain.wav" "$e" "$e" "$e")
  done
  chains+=(-a:resting -i "$wav/in.wav" -o "$wav/resting.$route.wav"
    "-elv2:urn:sehost-bridge:test-resting-shaper-$route,3,2.5,5")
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

echo "== bridge: LADSPA in a 64-bit host (amd64 ecasound), through the helper"
export LADSPA_PATH=$work/ladspa-x86-64
chains=()
for module in "${modules[@]}"; do
  chains+=(-a:$module -i "$wav/in.wav" -o "$wav/$module.ladspa64.ecasound.wav"
    "-el:${label[$module]}$(ecasound_values "${values[$module]}")")
done
"$amd64/ecasound" -q -f:f32_le,1,44100 "${chains[@]}" >/dev/null
for module in "${modules[@]}"; do
  expect "$wav/$module.ladspa64.ecasound.wav" "$wav/$module.ref.wav" 64 "$module: amd64 ecasound (LADSPA)"
done

echo "== bridge: both architectures installed into one directory (scripts/bridge-bundles.sh)"
# The shipped plugins, copied as the README installs them: every plugin is
# listed once per architecture under its URI of old, named for its
# architecture, with the project as its maintainer and the binary of its own
# bundle; each host loads its own architecture's from the shared directories.
scripts/bridge-bundles.sh "$work/shipped" >/dev/null 2>&1
installed=$work/installed
mkdir -p "$installed/lv2" "$installed/ladspa"
# One architecture after the other: a file of both would be overwritten.
for shipped in lv2-i386 lv2-x86-64; do cp -r "$work/shipped/$shipped"/*.lv2 "$installed/lv2/"; done
for shipped in ladspa ladspa-x86-64; do cp -r "$work/shipped/$shipped"/* "$installed/ladspa/"; done
export LV2_PATH=$installed/lv2 LADSPA_PATH=$installed/ladspa
declare -A shipped_uri=([se_echoline]=urn:sehost-bridge:morvaxian-echoline-c3f1074b
  [Module]=urn:sehost-bridge:quorvik-warps-the-hyperbolic-tangent-14dd656a)
declare -A shipped_name=([se_echoline]="M-Echoline v0.6" [Module]=Tanhsat)
declare -A elf_class=([i386]=01 [x86-64]=02)
listed=$(for module in "${modules[@]}"; do printf '%s\n%s-x86-64\n' "${shipped_uri[$module]}" \
  "${shipped_uri[$module]}"; done | sort)
declare -A host_tools=([i386]=/usr/bin [amd64]=$amd64)
for host in i386 amd64; do
  tools=${host_tools[$host]}
  checks=$((checks + 1))
  if [ "$("$tools/lv2ls" | sort)" = "$listed" ]; then
    printf '  ok    %-58s\n' "$host lv2ls: each plugin once per architecture"
  else
    printf '  FAIL  %s lv2ls lists:\n%s\n' "$host" "$("$tools/lv2ls")"
    failures=$((failures + 1))
  fi
done
for module in "${modules[@]}"; do
  for arch in i386 x86-64; do
    u=${shipped_uri[$module]}
    tools=${host_tools[i386]}
    [ $arch = x86-64 ] && u+=-x86-64 && tools=${host_tools[amd64]}
    info=$("$tools/lv2info" "$u")
    field() { sed -n "s/^\t$1: *//p" <<<"$info"; }
    bundle=file://$installed/lv2/$module-$arch.lv2/
    binary=$(field Binary)
    class=$(od -An -tx1 -j4 -N1 "${binary#file://}" | tr -d ' ')
    checks=$((checks + 1))
    if [ "$(field Name)" = "${shipped_name[$module]} ($arch)" ] &&
       [ "$(field Author)" = "the se modules authors" ] && [ "$(field Bundle)" = "$bundle" ] &&
       [ "${binary#"$bundle"}" != "$binary" ] && [ "$class" = "${elf_class[$arch]}" ]; then
      printf '  ok    %-58s\n' "lv2info $module ($arch): name, maintainer, own binary"
    else
      printf '  FAIL  lv2info %s (%s), ELF class %s:\n%s\n' "$module" "$arch" "$class" \
        "$(grep -P '^\t[A-Z]' <<<"$info")"
      failures=$((failures + 1))
    fi
    mapfile -t a < <(lv2apply_args "${values[$module]}")
    out=$wav/$module.installed-$arch
    "$tools/lv2apply" -i "$wav/in.wav" -o "$out.lv2apply.wav" "${a[@]}" "$u"
    expect "$out.lv2apply.wav" "$wav/$module.ref.wav" 64 "$module ($arch): lv2apply of its architecture"
  done
done
for module in "${modules[@]}"; do
  checks=$((checks + 1))
  analysis=$(analyseplugin "${module}_bridge.so")
  if grep -qxF "Plugin Name: \"${shipped_name[$module]} (i386)\"" <<<"$analysis" &&
     grep -qxF 'Maker: "the se modules authors"' <<<"$analysis"; then
    printf '  ok    %-58s\n' "analyseplugin $module (i386): name, maker"
  else
    printf '  FAIL  analyseplugin %s (i386):\n%s\n' "$module" "$analysis"
    failures=$((failures + 1))
  fi
done
for host in i386 amd64; do
  chains=()
  for module in "${modules[@]}"; do
    chains+=(-a:$module -i "$wav/in.wav" -o "$wav/$module.installed-ladspa.wav"
      "-el:${label[$module]}$(ecasound_values "${values[$module]}")")
  done
  # A host that finds the other architecture's file under its own name fails:
  # the comparisons below say so.
  "${host_tools[$host]}/ecasound" -q -f:f32_le,1,44100 "${chains[@]}" >/dev/null 2>&1 || true
  for module in "${modules[@]}"; do
    expect "$wav/$module.installed-ladspa.wav" "$wav/$module.ref.wav" 64 \
      "$module: $host ecasound (LADSPA, both installed)"
  done
done

# A control change between calls takes effect at the first frame of the call
# that brings it, off the 64-frame grid (10000 = 156 x 64 + 16, 15001), in
# calls of uneven lengths: bit-identical to `sehost render --at` there. The
# wave-shaper's Shape is an audio pin held at a constant, which changes at
# the same frame. And an instance activated again after it ran starts
# afresh: with long echoes, its second pass is the first pass of a new one.
for route in i386 x86-64; do
  if [ $route = i386 ]; then drive=$bin/se-bridge-drive; what="i386, in process"; else
    drive=$bin/se-bridge-drive64; what="amd64, through the helper"; fi
  echo "== bridge: controls between calls and activation again (se-bridge-drive, $what)"
  bundle=$work/lv2-$route
  d=$wav/drive-$route
  "$drive" "$bundle/se_echoline.lv2/se_echoline_bridge.so" "$d.in.wav" "$d.delay.wav" \
    --calls 37,64,1,200 --set cut=6.5 --set feedback=8 --set max_delay_sec=0.1 \
    --at 10000:cut=3 --at 15001:feedback=2 --at 15001:modulation=1.5 >/dev/null
  sehost render "$dist/se_echoline.so" -i "$d.in.wav" -o "$d.delay.ref.wav" --pin Cut=6.5V \
    --pin Feedback=8V --pin "Max Delay (sec)=0.1" --at 10000smp:Cut=3V --at 15001smp:Feedback=2V \
    --at 15001smp:Modulation=1.5V
  expect "$d.delay.wav" "$d.delay.ref.wav" 64 "se_echoline: changes at calls' first frames"
  "$drive" "$bundle/Module.lv2/Module_bridge.so" "$d.in.wav" "$d.shaper.wav" \
    --calls 1,2,500 --set shape=2.5 --set limit=5 --at 7777:shape=6 --at 7778:limit=2 >/dev/null
  sehost render "$dist/Module.so" -i "$d.in.wav" -o "$d.shaper.ref.wav" --pin Shape=2.5V \
    --pin Limit=5V --at 7777smp:Shape=6V --at 7778smp:Limit=2V
  expect "$d.shaper.wav" "$d.shaper.ref.wav" 64 "Module: changes at calls' first frames"
  "$drive" "$bundle/se_echoline.lv2/se_echoline_bridge.so" "$d.in.wav" "$d.again.wav" \
    --calls 100 --set feedback=9 --set max_delay_sec=0.1 --again >/dev/null
  sehost render "$dist/se_echoline.so" -i "$d.in.wav" -o "$d.again.ref.wav" --pin Feedback=9V \
    --pin "Max Delay (sec)=0.1"
  expect "$d.again.wav" "$d.again.ref.wav" 64 "se_echoline: activated again, it starts afresh"
done

# A host that says its period (256 frames, in its LV2 options): the x86-64
# face pipelines it, 64 + 256 frames late, for calls of that length, shorter
# and longer ones (which wait for their own answer), live and free-wheeling;
# SE_BRIDGE_ROUTE=sync and the i386 face stay 64 frames late. Always the
# bits of `sehost render` that much later.
echo "== bridge: the host's period given (se-bridge-drive --period 256)"
d=$wav/period
for run in "x86-64 pipelined 320" "x86-64 pipelined,free-wheeling 320" "x86-64 sync 64" \
  "i386 in-process 64"; do
  read -r route how latency <<<"$run"
  drive=$bin/se-bridge-drive64
  [ "$route" = i386 ] && drive=$bin/se-bridge-drive
  wheel=()
  [ "$how" = pipelined,free-wheeling ] && wheel=(--free-wheel)
  route_env=()
  [ "$how" = sync ] && route_env=(SE_BRIDGE_ROUTE=sync)
  reported=$(env "${route_env[@]}" "$drive" "$work/lv2-$route/se_echoline.lv2/se_echoline_bridge.so" \
    "$d.in.wav" "$d.$route-$how.wav" --period 256 --calls 256,100,256,300,17,512 --set cut=6.5 \
    --set feedback=8 --set max_delay_sec=0.1 --at 10000:cut=3 "${wheel[@]}" | sed -n 's/^latency //p')
  [ -f "$d.ref.wav" ] || sehost render "$dist/se_echoline.so" -i "$d.in.wav" -o "$d.ref.wav" \
    --pin Cut=6.5V --pin Feedback=8V --pin "Max Delay (sec)=0.1" --at 10000smp:Cut=3V
  checks=$((checks + 1))
  if [ "$reported" = "$latency" ]; then
    printf '  ok    %-58s\n' "$route $how: reports $latency frames of latency"
  else
    printf '  FAIL  %s %s: reports %s frames of latency, not %s\n' "$route" "$how" "$reported" "$latency"
    failures=$((failures + 1))
  fi
  expect "$d.$route-$how.wav" "$d.ref.wav" "$latency" "se_echoline ($route $how): render, $latency frames later"
done

echo "== bridge: a real-time host thread whose helper may not follow it (amd64 se-bridge-drive)"
# The host's calls run in SCHED_FIFO, but the processes it starts may not
# raise themselves (as when a service gave the host its priority): one
# report through the host's log, and the same bits at normal priority.
d=$wav/fifo
checks=$((checks + 1))
if "$bin/se-bridge-drive64" "$work/lv2-x86-64/Module.lv2/Module_bridge.so" "$d.in.wav" "$d.wav" \
  --fifo 5 --set shape=2.5 --set limit=5 >/dev/null 2>"$d.err"; then
  reports=$(grep -c "^host log: se bridge: .*may not take the host thread's scheduling class and priority (SCHED_FIFO 5)" "$d.err" || true)
  if [ "$reports" = 1 ] && [ "$(wc -l <"$d.err")" = 1 ]; then
    printf '  ok    %-58s\n' "refused priority: reported once, in the host's log"
  else
    printf '  FAIL  refused priority: %s reports\n' "$reports"
    cat "$d.err"
    failures=$((failures + 1))
  fi
  sehost render "$dist/Module.so" -i "$d.in.wav" -o "$d.ref.wav" --pin Shape=2.5V --pin Limit=5V
  expect "$d.wav" "$d.ref.wav" 64 "Module: the same bits at normal priority"
elif grep -q "cannot take SCHED_FIFO" "$d.err"; then
  printf '  skip  %-58s\n' "SCHED_FIFO is not allowed here: the hand-over is not checked"
  checks=$((checks - 1))
else
  printf '  FAIL  se-bridge-drive64 --fifo: %s\n' "$(cat "$d.err")"
  failures=$((failures + 1))
fi

echo "== bridge: what the Turtle files say (sordi's triples)"
# triple FILE WHAT PATTERN...: every pattern (a line of N-Triples, as an
# extended regular expression) must match a triple; with WHAT starting
# "no ", none may.
lv2=http://lv2plug.in/ns/lv2core
xsd_int='"[0-9]+"\^\^<http://www.w3.org/2001/XMLSchema#integer>'
triples() {
  local file=$1 what=$2
  shift 2
  checks=$((checks + 1))
  local nt missing=""
  nt=$(sordi "$file" 2>&1)
  for pattern in "$@"; do
    if grep -Eq -- "$pattern" <<<"$nt"; then
      [[ $what == no\ * ]] && missing+=" [found: $pattern]"
    else
      [[ $what == no\ * ]] || missing+=" [missing: $pattern]"
    fi
  done
  if [ -z "$missing" ]; then
    printf '  ok    %-58s\n' "$what"
  else
    printf '  FAIL  %s:%s\n' "$what" "$missing"
    failures=$((failures + 1))
  fi
}
# The blank node of the port with this symbol, in N-Triples.
port_node() { sordi "$1" | grep -E "<$lv2#symbol> \"$2\"" | cut -d' ' -f1; }
for arch in i386 x86-64; do
  ttl=$work/lv2-$arch/se_echoline.lv2/se_echoline.ttl
  declare -n u=uri
  [ $arch = x86-64 ] && declare -n u=uri64
  p="<${u[se_echoline]}>"
  triples "$ttl" "se_echoline ($arch): versions, class, licence, author, log" \
    "^$p <$lv2#minorVersion> \"4\"" "^$p <$lv2#microVersion> \"2\"" \
    "^$p <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <$lv2#DelayPlugin>" \
    "^$p <http://usefulinc.com/ns/doap#license> <https://spdx.org/licenses/ISC>" \
    "^$p <http://usefulinc.com/ns/doap#maintainer> _:" \
    "<http://xmlns.com/foaf/0.1/name> \"Module Maker\"" \
    "<http://xmlns.com/foaf/0.1/mbox> <mailto:maker@example.org>" \
    "^$p <$lv2#optionalFeature> <http://lv2plug.in/ns/ext/log#log>"
  triples "$ttl" "no hardRTCapable claim (se_echoline, $arch)" "$lv2#hardRTCapable"
  if [ "$arch" = x86-64 ]; then
    triples "$ttl" "the host's period read from its options (x86-64)" \
      "^$p <$lv2#optionalFeature> <http://lv2plug.in/ns/ext/options#options>" \
      "^$p <http://lv2plug.in/ns/ext/options#supportedOption> <http://lv2plug.in/ns/ext/buf-size#nominalBlockLength>" \
      "^$p <http://lv2plug.in/ns/ext/options#supportedOption> <http://lv2plug.in/ns/ext/buf-size#maxBlockLength>"
  fi
  max=$(port_node "$ttl" max_delay_sec)
  latency=$(port_node "$ttl" latency)
  # The x86-64 face's pipeline: up to 8192 frames beside the block.
  latency_max=64
  [ "$arch" = i386 ] || latency_max=8256
  wheel=$(port_node "$ttl" free_wheeling)
  cut=$(port_node "$ttl" cut)
  triples "$ttl" "ports ($arch): seconds, a setting that rebuilds, latency, free-wheeling" \
    "^$max <http://lv2plug.in/ns/extensions/units#unit> <http://lv2plug.in/ns/extensions/units#s>" \
    "^$max <$lv2#portProperty> <http://lv2plug.in/ns/ext/port-props#expensive>" \
    "^$max <$lv2#portProperty> <http://lv2plug.in/ns/ext/port-props#causesArtifacts>" \
    "^$latency <$lv2#designation> <$lv2#latency>" "^$latency <$lv2#minimum> $xsd_int" \
    "^$latency <$lv2#maximum> \"$latency_max\"" \
    "^$latency <http://lv2plug.in/ns/extensions/units#unit> <http://lv2plug.in/ns/extensions/units#frame>" \
    "^$wheel <$lv2#designation> <$lv2#freeWheeling>" "^$wheel <$lv2#portProperty> <$lv2#toggled>"
  triples "$ttl" "no rebuild properties on a signal's port (cut, $arch)" \
    "^$cut <$lv2#portProperty> <http://lv2plug.in/ns/ext/port-props#expensive>"
done
[ "${uri[Module]}" != "${uri64[Module]}" ] && [ "${uri[se_echoline]}" != "${uri64[se_echoline]}" ] ||
  { echo "  FAIL  the i386 and x86-64 bundles share a URI"; failures=$((failures + 1)); }
checks=$((checks + 1))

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
    -c shape 2.5 -c limit 5 "${uri64[Module]}" 2>"$err" &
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
