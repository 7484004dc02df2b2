#!/usr/bin/env bash
# plot on a disk that fills up: a file-size limit stops gnuplot's writes part
# way (as a full disk does; SIGXFSZ ignored, so gnuplot still exits 0). sehost
# checks the picture itself: it fails and the earlier picture stays.
# usage: plot_full_disk_test.sh SEHOST WORKDIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
sehost=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
command -v gnuplot >/dev/null || { echo "plot: gnuplot is missing (scripts/setup.sh installs it)"; exit 1; }
"$sehost" generate sine -o in.wav --length 0.2 >/dev/null || exit 1
check "a first picture is drawn" "$sehost" plot in.wav -o picture.png
cp picture.png before.png
# 8 KiB: the header fits, the picture does not.
check "a cut-off picture is refused" \
  bash -c '! (trap "" XFSZ; ulimit -f 8; "$1" plot in.wav -o picture.png --title second 2>err.txt)' _ "$sehost"
cat err.txt
check "the earlier picture is kept" cmp -s picture.png before.png
check "the message says the picture is cut off" grep -q "cut off" err.txt
check "no temporary file is left" test -z "$(find . -name '.*.sehost-*')"
finish "plot"
