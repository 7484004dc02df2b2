#!/usr/bin/env bash
# The writer under fault injection (fault_injection.c, preloaded): the data is
# synced before the rename that puts it in place and the directory after;
# the target is never absent while it is replaced; a target replaced by
# someone else meanwhile is left alone; several results go in whole or not
# at all; and a run killed while writing leaves nothing that a later run
# does not remove.
# usage: files_fault_test.sh SEHOST INTERPOSER MODULE ECHOLINE WORKDIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
sehost=$1 preload=$2 module=$3 echoline=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
log=$work/calls.log
# A sanitizer's build wants its runtime first among the libraries; the
# interposer, built without one, may come before it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# sehost with the interposer; VAR=VALUE arguments first.
faulty() {
  rm -f "$log"
  env LD_PRELOAD="$preload" SEHOST_FAULT_LOG="$log" "$@" 2>err.txt >/dev/null
}
line_of() { grep -n -m1 -E "$1" "$log" | cut -d: -f1; }
no_temporaries() { test -z "$(find "$work" -name '.*.sehost-*')"; }
same() { cmp -s "$1" "$2"; }
says() { grep -q -- "$1" err.txt; }

# A sanitizer build's runtime must come first: no library is preloaded there.
if nm -D "$sehost" 2>/dev/null | grep -q ' __asan_'; then
  echo "files: skipped (sanitizer build)"
  exit 0
fi

echo "== one file: durable and atomic"
"$sehost" generate sine -o out.wav --length 0.1 >/dev/null || exit 1
cp out.wav before.wav
faulty SEHOST_FAULT_WATCH="$work/out.wav" "$sehost" generate sine -o out.wav --length 0.2
rename_at=$(line_of '^rename .* out\.wav$')
synced_at=$(grep -n '^fsync file' "$log" | cut -d: -f1 | head -1)
dir_synced_at=$(grep -n '^fsync dir' "$log" | cut -d: -f1 | tail -1)
check "the result is renamed into place" test -n "$rename_at"
check "its data is synced before that rename" test "${synced_at:-99999}" -lt "${rename_at:-0}"
check "and the directory after it" test "${dir_synced_at:-0}" -gt "${rename_at:-99999}"
check "the target is never absent while it is replaced" test -z "$(grep '^absent' "$log")"
check "and holds the new result" test "$(stat -c %s out.wav)" -gt "$(stat -c %s before.wav)"
cp out.wav before.wav
check "a failing fsync fails the command" test "$(faulty SEHOST_FAULT_FAIL=fsync=EIO "$sehost" generate sine -o out.wav --length 0.3; echo $?)" = 1
check "and replaces nothing" same out.wav before.wav
check "and leaves no temporary file" no_temporaries
check "a failing write fails the command" test "$(faulty SEHOST_FAULT_FAIL=write=ENOSPC "$sehost" generate sine -o out.wav --length 0.3; echo $?)" = 1
check "and replaces nothing" same out.wav before.wav
printf "a user's file\n" >foreign.txt
cp foreign.txt foreign.keep
faulty SEHOST_FAULT_SWAP="$work/out.wav=$work/foreign.txt" "$sehost" generate sine -o out.wav --length 0.3
check "a target replaced by another program meanwhile is refused" says "changed while sehost wrote it; nothing was replaced"
check "and what that program put there stays" same out.wav foreign.keep
check "and no temporary file is left" no_temporaries

echo "== several results: all or none"
cat >two.json <<EOF
{
  "rate": 44100, "block": 64, "length": 0.2,
  "sources": [{"name": "pluck", "generate": "pluck", "length": 0.1, "freq": 220, "amp": 0.5}],
  "instances": [
    {"name": "echo", "library": "$echoline", "pins": {"Max Delay (sec)": 0.1, "Feedback": 0.5}},
    {"name": "drive", "library": "$module", "pins": {"Shape": "1V", "Limit": "5V"}}
  ],
  "connections": [{"from": "pluck", "to": "echo.Input"}, {"from": "echo.Output", "to": "drive.Signal In"}],
  "outputs": {"out": "drive.Signal Out", "echoes": "echo.Output"}
}
EOF
patch_both() { faulty "$@" "$sehost" patch two.json -o out=a.wav -o echoes=b.wav; }
"$sehost" patch two.json -o out=a.wav -o echoes=b.wav >/dev/null || exit 1
# Earlier results that differ from what the patch writes now.
"$sehost" generate sine -o a.wav --length 0.05 >/dev/null && cp a.wav a.before
"$sehost" generate sine -o b.wav --length 0.06 >/dev/null && cp b.wav b.before
# Each in turn replaced by another program meanwhile: the one renamed first
# and the one renamed second.
for changed in a b; do
  other=$([ "$changed" = a ] && echo b || echo a)
  cp foreign.keep foreign.txt
  patch_both SEHOST_FAULT_SWAP="$work/$changed.wav=$work/foreign.txt"
  check "$changed.wav replaced meanwhile: the patch fails" says "changed while sehost wrote it; nothing was replaced"
  check "and $other.wav is not replaced either" same "$other.wav" "$other.before"
  check "and $changed.wav is what the other program put there" same "$changed.wav" foreign.keep
  rm "$changed.wav"
  "$sehost" generate sine -o "$changed.wav" --length 0.05 >/dev/null && cp "$changed.wav" "$changed.before"
done
patch_both SEHOST_FAULT_FAIL='rename#2=EBUSY'
check "the second rename fails (EBUSY): the patch fails" says "Device or resource busy; nothing was replaced"
check "and the first result is put back" same a.wav a.before
check "and the second stays as it was" same b.wav b.before
check "and no temporary file is left" no_temporaries
# Killed between the two renames: the set is half new until the next result
# written in that directory puts the earlier files back.
patch_both SEHOST_FAULT_FAIL='rename#2=KILL'
check "killed between the renames, one result is in" test "$(same a.wav a.before && same b.wav b.before && echo old)" != old
"$sehost" generate sine -o c.wav --length 0.01 >/dev/null
check "the next result written there puts the earlier set back" same a.wav a.before
check "both of it" same b.wav b.before
check "and no kept or temporary file is left" no_temporaries
rm c.wav
# Killed once every part is in, while the second names go: the next result
# leaves the new set whole. The kill comes at the first sync after the first
# second name goes (counted in a run without faults).
patch_both
syncs=$(sed -n '/^unlink .*\.sehost-kept-/q; /^fsync/p' "$log" | wc -l)
cp a.wav a.new && cp b.wav b.new
cp a.before a.wav && cp b.before b.wav
patch_both SEHOST_FAULT_FAIL="fsync#$((syncs + 1))=KILL"
"$sehost" generate sine -o c.wav --length 0.01 >/dev/null
check "killed while what it kept goes, the next result keeps the new set" same a.wav a.new
check "both of it" same b.wav b.new
check "and no kept or temporary file or mark is left" test -z "$(find "$work" -name '.*sehost-*')"
rm c.wav a.new b.new
cp a.before a.wav && cp b.before b.wav
patch_both SEHOST_FAULT_FAIL='rename#2=EBUSY,link#3=EPERM'
# The first renamed is the one whose earlier file had no second name.
first=$(sed -n "s/.*could not be put back: '\([ab]\)\.wav' (-o)$/\1/p" err.txt)
second=$([ "$first" = a ] && echo b || echo a)
check "without a second name for the first file, the message names it as replaced" test -n "$first"
check "and the second stays as it was" same "$second.wav" "$second.before"
check "and no temporary file is left" no_temporaries
check "with no fault both are written" patch_both
check "and neither is the earlier one" test "$(! same a.wav a.before && ! same b.wav b.before && echo yes)" = yes

echo "== ladspa: the three pieces together"
"$sehost" ladspa "$module" -o ladspa >/dev/null || exit 1
pieces() { (cd ladspa && find . -type f | sort | xargs md5sum); }
before=$(pieces)
faulty SEHOST_FAULT_FAIL='rename#3=EBUSY' "$sehost" ladspa "$module" -o ladspa --ladspa-id 4242
check "the binary's rename fails: the command fails" says "nothing was replaced"
check "and the module directory and the description are put back" test "$(pieces)" = "$before"
check "and no temporary file is left" no_temporaries

echo "== killed while writing"
# Where the system gives no unnamed file, the temporary has a name, which a
# SIGKILL leaves behind; the next result written in that directory removes it.
mkdir -p killed
env LD_PRELOAD="$preload" SEHOST_FAULT_FAIL=tmpfile=EOPNOTSUPP "$sehost" render "$module" \
  --length 86400 --pin "Signal In=0.5" -o killed/out.wav >/dev/null 2>&1 &
pid=$!
left=
for _ in $(seq 1 2000); do
  left=$(find killed -name '.out.wav.sehost-*' -size +100k | head -1)
  [ -n "$left" ] && break
  sleep 0.005
done
{
  kill -KILL "$pid"
  wait "$pid"
} 2>/dev/null
check "a named temporary grew, and SIGKILL left it" test -n "$left" -a -f "$left"
# Names of the same form that are not stale: a live owner, another host.
tag=$(basename "$left" | sed -E 's/.*\.sehost-[0-9]+-([0-9a-f]{8})-.*/\1/')
live=killed/.mine.wav.sehost-$$-$tag-abcdefgh
other=killed/.mine.wav.sehost-$pid-00000000-abcdefgh
printf 'keep\n' >"$live"
printf 'keep\n' >"$other"
check "the next run writes its result there" "$sehost" generate sine -o killed/next.wav --length 0.05
check "and has removed the stale temporary" test ! -e "$left"
check "but not one whose owner runs, nor another host's" test -f "$live" -a -f "$other"
rm -f "$live" "$other"
mkdir -p killed/.stale.lv2.sehost-"$pid"-"$tag"-abcdefgh
printf 'x' >killed/.stale.lv2.sehost-"$pid"-"$tag"-abcdefgh/manifest.ttl
ln -s /etc/hostname killed/link.sehost
ln -s "$work/foreign.keep" killed/.foreign.sehost-"$pid"-"$tag"-abcdefgh
check "a stale temporary directory is removed too" "$sehost" generate sine -o killed/next.wav --length 0.05
check "with its files" test ! -e killed/.stale.lv2.sehost-"$pid"-"$tag"-abcdefgh
check "a link of that form is not followed or removed" test -L killed/.foreign.sehost-"$pid"-"$tag"-abcdefgh -a -f foreign.keep

finish "files"
