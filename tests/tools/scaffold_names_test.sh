#!/usr/bin/env bash
# sehost new accepts a name exactly when its project builds (and writes it
# only to a place that does not exist yet): every accepted
# name's project compiles for both targets, and every name refused for a C++
# reason gives a project that does not (the scaffold of an accepted name,
# renamed). Names refused for CMake, file or device reasons are only checked
# to be refused.
# usage: scaffold_names_test.sh SEHOST FRAME_INCLUDE_DIR WORKDIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
sehost=$1 frame=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
compilers=(g++ i686-w64-mingw32-g++-posix)
for c in "${compilers[@]}"; do
  command -v "$c" >/dev/null || { echo "scaffold names: $c is missing (scripts/setup.sh installs it)"; exit 1; }
done

# compiles DIR NAME REVISION: both targets compile the project's sources.
compiles() {
  local flags=(-std=gnu++17 -fsyntax-only "-DSE_SDK_REVISION=$3" -I "$frame")
  g++ -m32 "${flags[@]}" "$1/$2.cpp" "$1/entry.cpp" 2>/dev/null &&
    i686-w64-mingw32-g++-posix "${flags[@]}" "$1/$2.cpp" "$1/entry.cpp" 2>/dev/null
}

# The project sehost would write for NAME: an accepted name's, renamed.
renamed_project() { # NAME REVISION -> its directory
  local dir=$work/renamed/$1.$2
  mkdir -p "$dir"
  "$sehost" new Placeholder --revision "$2" --dir "$dir" >/dev/null || return 1
  dir=$dir/Placeholder
  mv "$dir/Placeholder.h" "$dir/$1.h"
  mv "$dir/Placeholder.cpp" "$dir/$1.cpp"
  sed -i "s/\bPlaceholder\b/$1/g" "$dir"/*
  echo "$dir"
}

# NAME REVISION EXPECTED: accept, refuse (the C++ would not build) or
# refuse-other (CMake, file or device names; too long; not an identifier).
while read -r name revision expected; do
  [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
  [ "$name" = '""' ] && name=""
  dir=$work/new.$revision
  if "$sehost" new "$name" --revision "$revision" --dir "$dir" >"$work/out" 2>&1; then
    got=accept
  else
    got=refuse
  fi
  case "$expected" in
  accept)
    if [ "$got" != accept ]; then
      fail "'$name' (revision $revision) is refused: $(head -1 "$work/out")"
    elif ! compiles "$dir/$name" "$name" "$revision"; then
      fail "'$name' (revision $revision) is accepted, but its project does not build"
    else
      ok "$(printf '%-24s r%s accepted, builds for both targets' "$name" "$revision")"
    fi
    ;;
  refuse)
    project=$(renamed_project "$name" "$revision")
    if [ "$got" != refuse ]; then
      fail "'$name' (revision $revision) is accepted"
    elif compiles "$project" "$name" "$revision"; then
      fail "'$name' (revision $revision) is refused, yet its project builds"
    else
      ok "$(printf '%-24s r%s refused, its project would not build' "$name" "$revision")"
    fi
    ;;
  refuse-other)
    if [ "$got" != refuse ]; then
      fail "'$name' (revision $revision) is accepted"
    else
      ok "$(printf '%-24s r%s refused: %s' "$name" "$revision" "$(head -c 90 "$work/out" | head -1)")"
    fi
    ;;
  esac
  rm -rf "$dir"
done <<'EOF'
Gain                      2 accept
Tremolo2                  1 accept
my_filter                 2 accept
Module                    2 accept
main                      2 accept
Close                     1 accept
Resume                    2 accept
override                  2 accept
in                        2 accept
name                      1 accept
memcpy                    2 accept
Open                      2 refuse
Process                   1 refuse
Pin                       2 refuse
std                       2 refuse
NULL                      1 refuse
uint32_t                  2 refuse
DataAudio                 2 refuse
SE_MODULE_ENTRY           2 refuse
SE_CDECL                  1 refuse
SEModule_base             2 refuse
PinRow                    2 refuse
kPins                     1 refuse
callback                  2 refuse
memcpy                    1 refuse
GetName                   1 refuse
SEModuleFunction          1 refuse
linux                     2 refuse
unix                      1 refuse
i386                      2 refuse
WIN32                     2 refuse
class                     2 refuse
ALL_BUILD                 2 refuse-other
ZERO_CHECK                1 refuse-other
all_build                 2 refuse-other
entry                     2 refuse-other
Entry                     1 refuse-other
se_entry                  2 refuse-other
gtest                     2 refuse-other
GMock_Main                1 refuse-other
CON                       2 refuse-other
nul                       1 refuse-other
COM1                      2 refuse-other
Lpt9                      2 refuse-other
concept                   2 refuse-other
_Gain                     2 refuse-other
Ga__in                    2 refuse-other
9Gain                     2 refuse-other
My-Gain                   2 refuse-other
""                        2 refuse-other
Nineteen_characters       1 refuse-other
A234567890123456789012345678901234567890123456789012345678901234x 2 refuse-other
EOF

# Places: a dangling link, a file or an empty directory at DIR/NAME.
mkdir -p "$work/places/Empty"
ln -s "$work/places/nowhere" "$work/places/Dangling"
echo mine >"$work/places/File"
for name in Dangling File Empty; do
  check "new $name over an existing $name is refused" \
    bash -c '! "$1" new "$2" --dir "$3"' _ "$sehost" "$name" "$work/places"
done
check "new does not write through a dangling link" test ! -e "$work/places/nowhere"
check "new does not replace a file" test "$(cat "$work/places/File")" = mine
check "new does not write into an existing directory" test -z "$(ls -A "$work/places/Empty")"
check "new leaves no temporary directory" test -z "$(find "$work/places" -name '.*.sehost-*')"
check "new makes --dir" "$sehost" new Fresh --dir "$work/places/made/for/it"

finish "scaffold names"
