#!/usr/bin/env bash
# sehost lv2 / ladspa against hostile names and hostile places, checked with
# the installed LV2 and LADSPA tools: a bundle that sehost reports as written
# passes lv2_validate and loads in lilv; what sehost refuses is left as it was.
# usage: bundle_files_test.sh SEHOST MODULE HOSTILE MANY_PINS WORKDIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
sehost=$1 module=$2 hostile=$3 many=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
# lv2_validate splits its arguments on blanks: it gets links without any.
validates() {
  local bundle=$1 i=0 files=()
  mkdir -p "$work/validate"
  rm -f "$work/validate"/*
  for ttl in "$bundle"/*.ttl; do
    i=$((i + 1))
    ln -s "$ttl" "$work/validate/$i.ttl"
    files+=("$work/validate/$i.ttl")
  done
  lv2_validate "${files[@]}" 2>&1 | grep -q "Found 0 errors"
}
plugins_in() { LV2_PATH=$1 lv2ls 2>/dev/null | wc -l; }
renders() { # LV2_PATH URI
  "$sehost" generate sine -o "$work/in.wav" --length 0.05 >/dev/null &&
    LV2_PATH=$1 lv2apply -i "$work/in.wav" -o "$work/out.wav" "$2" >/dev/null 2>&1
}
uri_of() { sed -n 's/^uri\t//p' "$1"/*_bridge.bridge; }
# A sanitizer build's bridge cannot be loaded by the (uninstrumented) plugin
# hosts: their checks are left out there; the bundles are checked all the same.
if nm -D "$(dirname "$sehost")/se_bridge.so" 2>/dev/null | grep -q __asan_init; then
  hosts_load() { printf '  skip  %s (sanitizer build)\n' "$1"; }
else
  hosts_load() { check "$@"; }
fi

echo "== bundles: hostile module texts"
check "lv2 of a module with hostile names is written" \
  "$sehost" lv2 "$hostile" -o "$work/lv2/Hostile.lv2" --audio "In"
check "its bundle passes lv2_validate" validates "$work/lv2/Hostile.lv2"
check "lilv finds exactly one plugin in it" test "$(plugins_in "$work/lv2")" = 1
hosts_load "and renders it (the bridge reads its own description)" \
  renders "$work/lv2" "$(uri_of "$work/lv2/Hostile.lv2")"
description=$work/lv2/Hostile.lv2/hostile_texts_bridge.bridge
check "the description has two fields per line and ten per port" \
  test -z "$(awk -F'\t' '!/^#/ && !(($1 == "port" && NF == 10) || ($1 != "port" && NF == 2))' "$description")"
check "and names the one library in the bundle" \
  test "$(grep -c '^library' "$description")" = 1 -a "$(grep '^library' "$description")" = $'library\thostile_texts.so'

echo "== bundles: file names"
cp "$module" "$work/My Gain.so"
check "a library named 'My Gain.so' gives a bundle" "$sehost" lv2 "$work/My Gain.so" \
  -o "$work/names/Gain.lv2" --uri urn:sehost-test:my-gain
check "that passes lv2_validate" validates "$work/names/Gain.lv2"
hosts_load "and renders in lilv" renders "$work/names" urn:sehost-test:my-gain
check "an existing bundle of sehost's is replaced" "$sehost" lv2 "$work/My Gain.so" \
  -o "$work/names/Gain.lv2" --uri urn:sehost-test:my-gain
for uri in 'not a uri' 'urn:a>b' 'gain' $'urn:x\ry'; do
  check "--uri $(printf %q "$uri") is refused" \
    bash -c '! "$1" lv2 "$2" -o "$3" --uri "$4" 2>/dev/null && ! test -e "$3"' _ \
    "$sehost" "$module" "$work/uri.lv2" "$uri"
done

echo "== bundles: places"
export HOME=$work/fresh-home
check "lv2 -o ~/.lv2/X.lv2 makes ~/.lv2" "$sehost" lv2 "$module" -o "$HOME/.lv2/X.lv2"
check "ladspa -o ~/.ladspa makes ~/.ladspa" "$sehost" ladspa "$module" -o "$HOME/.ladspa"
check "ladspa again into the same directory" "$sehost" ladspa "$module" -o "$HOME/.ladspa"
hosts_load "and its plugin is listed" bash -c 'LADSPA_PATH=$1 listplugins | grep -q Module_bridge' \
  _ "$HOME/.ladspa"
# A shared directory with a planted link where the bundle's files would go.
mkdir -p "$work/shared/X.lv2"
echo victim >"$work/victim"
ln -s "$work/victim" "$work/shared/X.lv2/manifest.ttl"
check "a directory that sehost did not make is not written into" \
  bash -c '! "$1" lv2 "$2" -o "$3" 2>/dev/null' _ "$sehost" "$module" "$work/shared/X.lv2"
check "the link's target is untouched" test "$(cat "$work/victim")" = victim
ln -s "$work/victim" "$work/shared/Link.lv2"
check "a bundle path that is a link is refused" \
  bash -c '! "$1" lv2 "$2" -o "$3" 2>/dev/null' _ "$sehost" "$module" "$work/shared/Link.lv2"
mkdir -p "$work/ladspa"
echo mine >"$work/ladspa/Module_bridge.so"
check "ladspa does not replace a file of the user's" \
  bash -c '! "$1" ladspa "$2" -o "$3" 2>/dev/null' _ "$sehost" "$module" "$work/ladspa"
check "which stays as it was, and nothing else is written" \
  test "$(cat "$work/ladspa/Module_bridge.so")" = mine -a "$(ls -A "$work/ladspa" | wc -l)" = 1
check "no temporary file is left anywhere" \
  test -z "$(find "$work" -name '*.sehost-*' ! -name .sehost-result)"
check "with --overwrite, ladspa replaces it" \
  "$sehost" ladspa "$module" -o "$work/ladspa" --overwrite
check "with the plugin's binary" \
  bash -c '! test "$(cat "$1")" = mine' _ "$work/ladspa/Module_bridge.so"

echo "== bundles: 4096 pins of one name"
start=$(date +%s%N)
check "lv2 of 4096 equal pin names" "$sehost" lv2 "$many" -o "$work/many/Many.lv2"
elapsed=$((($(date +%s%N) - start) / 1000000))
check "in under 5 s (took $elapsed ms)" test "$elapsed" -lt 5000
symbols=$(grep -o 'lv2:symbol "[^"]*"' "$work/many/Many.lv2/many_pins.ttl")
check "with unique symbols" test "$(sort -u <<<"$symbols" | wc -l)" = "$(wc -l <<<"$symbols")" -a \
  "$(wc -l <<<"$symbols")" -gt 4096

finish "bundles"
