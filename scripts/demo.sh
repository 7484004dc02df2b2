#!/usr/bin/env bash
# Renders the demo with the linux-x86 sehost: a plucked arpeggio that the tool
# makes itself, through the delay (filtered, decaying echoes), and a tone
# through the wave-shaper while its drive sweeps up; WAV files and PNG plots
# in out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
sehost=${SEHOST:-build/linux-x86/bin/sehost}
dist=dist/linux-x86
out=out/demo
for file in "$sehost" "$dist/se_echoline.so" "$dist/Module.so"; do
  if [ ! -e "$file" ]; then
    echo "demo: $file is missing; build the linux-x86 preset first (scripts/build.sh)" >&2
    exit 1
  fi
done
mkdir -p "$out"
# out/demo/ is the demo's own: its files are replaced whether or not they
# carry sehost's mark (a run of a sehost before the mark left them without).
run() { "$sehost" "$@" --overwrite >/dev/null; }

# Delay: a 0.5 s echo (Modulation 0 is half of the 1 s line), fed back at
# 65 % through the low-pass at Cut 6.5 V (−3 dB at about 400 Hz), so each echo is quieter
# and duller than the one before.
run generate pluck -o "$out/pluck.wav" --length 0.4 --freq 330
run render "$dist/se_echoline.so" -i "$out/pluck.wav" -o "$out/pluck-echoes.wav" --format pcm16 \
  --pin "Max Delay (sec)=1" --pin Feedback=0.65 --pin Cut=6.5V --tail 4.6 \
  --plot "$out/pluck-echoes.png"

# Wave-shaper: a 5 V sine at 110 Hz while Shape ramps from 0.1 V to 10 V.
run generate sine -o "$out/tone.wav" --length 4 --freq 110 --amp 0.5
run generate ramp -o "$out/drive-ramp.wav" --length 4 --from 0.01 --to 1
run render "$dist/Module.so" -i "$out/tone.wav" -o "$out/drive-sweep.wav" --format pcm16 \
  --pin "Shape=$out/drive-ramp.wav" --pin Limit=5V
# The whole sweep is a solid band at this scale: three stretches of 30 ms show
# the sine turning square as the drive rises.
run plot "$out/tone.wav" "$out/drive-ramp.wav" "$out/drive-sweep.wav" -o "$out/drive-sweep.png" \
  --zoom 100ms:130ms --zoom 2s:2.03s --zoom 3.9s:3.93s \
  --title "Module.so: a 110 Hz sine of 5 V into Signal In, Shape ramping from 0.1 V to 10 V, Limit=5V"
run plot --transfer "$dist/Module.so" -o "$out/transfer-curve.png" \
  --sweep Shape=0.5V,1V,2V,5V,10V --pin Limit=5V \
  --title "Module.so: Signal Out against Signal In, one curve per Shape, Limit=5V"

# A patch (examples/patches/pluck-echo-drive.json): plucks into the delay,
# the echoes into the wave-shaper, whose drive (Shape) jumps from 1 V to 8 V
# at 3 s; the delay streams, so the shaper never sleeps.
run patch examples/patches/pluck-echo-drive.json --format pcm16 \
  -o echoes="$out/patch-echoes.wav" -o out="$out/patch-drive.wav" --plot "$out/patch.png"
# Two connections into one input are summed (examples/patches/dry-wet.json):
# the dry pluck and its echoes 6 dB down into the wave-shaper, whose Shape a
# control source steps from 1 V to 8 V at 1 s; the source is written too.
run patch examples/patches/dry-wet.json --format pcm16 -o out="$out/dry-wet.wav" \
  -o shape="$out/dry-wet-shape.wav" --plot "$out/dry-wet.png"
# The same patch as --list and --graph show it, and rendered with settings
# over the file: Limit at 8 V, and the echoes' feedback down to 0.2 at 2 s.
"$sehost" patch examples/patches/dry-wet.json --list >"$out/dry-wet-list.txt"
run patch examples/patches/dry-wet.json --graph "$out/dry-wet-graph.png"
run patch examples/patches/dry-wet.json --format pcm16 -o out="$out/dry-wet-hard.wav" \
  --pin drive.Limit=8V --at 2s:echo.Feedback=0.2
# A patch inside a patch (examples/patches/two-voices.json): the voice of
# examples/patches/voice.json twice, the pluck into the left one, the left
# one into the right one 6 dB down, as the two channels of one file.
run patch examples/patches/two-voices.json --format pcm16 -o out="$out/two-voices.wav" \
  --plot "$out/two-voices.png"

echo "demo: written to $out/"
for file in pluck.wav pluck-echoes.wav pluck-echoes.png tone.wav drive-ramp.wav drive-sweep.wav \
  drive-sweep.png transfer-curve.png patch-echoes.wav patch-drive.wav patch.png dry-wet.wav \
  dry-wet-shape.wav dry-wet.png dry-wet-list.txt dry-wet-graph.png dry-wet-hard.wav \
  two-voices.wav two-voices.png; do
  echo "  $out/$file"
done
