#!/usr/bin/env bash
# plot on a disk that fills up: a file-size limit stops gnuplot's writes part
# way (as a full disk does; SIGXFSZ ignored, so gnuplot still exits 0). sehost
# checks the picture itself: it fails and the earlier picture stays.
# usage: plot_full_disk_test.sh SEHOST WORKDIR
set -uo pipefail
sehost=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
command -v gnuplot >/dev/null || { echo "plot: gnuplot is missing (scripts/setup.sh installs it)"; exit 1; }
"$sehost" generate sine -o in.wav --length 0.2 >/dev/null || exit 1
"$sehost" plot in.wav -o picture.png >/dev/null || { echo "plot: no first picture"; exit 1; }
cp picture.png before.png
# 8 KiB: the header fits, the picture does not.
if (trap '' XFSZ; ulimit -f 8; "$sehost" plot in.wav -o picture.png --title "second" 2>err.txt); then
  echo "  FAIL  plot reported success with a cut-off picture"
  exit 1
fi
cat err.txt
cmp -s picture.png before.png || { echo "  FAIL  the earlier picture was replaced"; exit 1; }
grep -q "cut off" err.txt || { echo "  FAIL  the message does not say the picture is cut off"; exit 1; }
[ -z "$(find . -name '.*.sehost-*')" ] || { echo "  FAIL  a temporary file is left"; exit 1; }
echo "plot: a cut-off picture is refused and the earlier one kept"
