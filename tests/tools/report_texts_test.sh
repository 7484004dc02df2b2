#!/usr/bin/env bash
# validate's reports (and info) of a module whose texts attack them: what goes
# to the terminal shows escape sequences and line ends instead of sending them,
# the JSON and the XML always parse, and --report writes only a file that is
# new or sehost's own earlier report: never the library, a FIFO or a file of
# the user's.
# usage: report_texts_test.sh SEHOST HOSTILE_MODULE WORKDIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
sehost=$1 hostile=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

"$sehost" validate "$hostile" >text.out 2>&1
check "the text report holds no escape character" bash -c "! grep -q $'\x1b' text.out"
check "and no carriage return" bash -c "! grep -q $'\r' text.out"
check "its one 'all checks passed' line is the summary's" \
  test "$(grep -c 'all checks passed' text.out)" = 2 -a \
  "$(grep -c '^validate: all checks passed$' text.out)" = 1
"$sehost" info "$hostile" >info.out 2>&1
check "info shows the module's texts without an escape character" \
  bash -c "grep -q 'Hostile' info.out && ! grep -q $'\x1b' info.out && ! grep -q $'\r' info.out"
"$sehost" generate sine -o $'missing\x1b[2J\n/x.wav' >message.out 2>&1
check "a file name in a message is shown, not sent" \
  bash -c "grep -q 'missing\\\\x1b\[2J\\\\n' message.out && ! grep -q $'\x1b' message.out"
"$sehost" validate "$hostile" --json >json.out 2>&1
check "the JSON report parses" python3 -c '
import json, sys
text = open("json.out", encoding="utf-8").read()
json.loads(text[text.index("{\"library"):])'
check "validate --report writes a new report" "$sehost" validate "$hostile" --report r.xml
check "which parses as XML" python3 -c 'import xml.etree.ElementTree as E; E.parse("r.xml")'
check "its own earlier report is replaced" "$sehost" validate "$hostile" --report r.xml

cp "$hostile" library.so
cp library.so library.before
check "--report naming the library is refused" bash -c '! "$1" validate library.so --report library.so' _ "$sehost"
check "and the library is untouched" cmp library.so library.before
ln library.so hard.so
check "--report naming a hard link of it is refused" bash -c '! "$1" validate library.so --report hard.so' _ "$sehost"
mkfifo fifo.xml
check "--report naming a FIFO is refused at once" \
  bash -c '! timeout 10 "$1" validate library.so --report fifo.xml' _ "$sehost"
echo "<notes/>" >mine.xml
check "--report naming a file of the user's is refused" \
  bash -c '! "$1" validate library.so --report mine.xml && test "$(cat mine.xml)" = "<notes/>"' _ \
  "$sehost"
ln -s r.xml link.xml
check "--report naming a link is refused" bash -c '! "$1" validate library.so --report link.xml' _ "$sehost"
check "no temporary file is left" test -z "$(find . -name '.*.sehost-*')"

finish "reports"
