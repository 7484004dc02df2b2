#!/usr/bin/env bash
# Hygiene of one shipped module library, as a user's host sees it:
#   check_library.sh elf LIB.so          32-bit x86 ELF shared object that
#       defines exactly one dynamic symbol, the function `main`, needs only
#       the system's C and C++ runtime, has no text relocations and no
#       segment (stack included) that is both writable and executable;
#   check_library.sh pe LIB.dll OBJDUMP  PE32 DLL for i386 that exports
#       exactly `main`, imports only system DLLs and has no section that is
#       both writable and executable.
set -uo pipefail
kind=$1
lib=$2
objdump=${3:-objdump}
failures=0
fail() {
  echo "FAIL: $lib: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

[ -f "$lib" ] || {
  echo "FAIL: $lib does not exist"
  exit 1
}
description=$(file -b "$lib")

case $kind in
elf)
  [[ $description == "ELF 32-bit LSB shared object, Intel 80386"* ]] &&
    pass "32-bit x86 shared object" || fail "not a 32-bit x86 shared object: $description"

  exported=$(nm -D --defined-only "$lib" | awk '{print $2 " " $3}')
  [ "$exported" = "T main" ] && pass "exports only the function main" ||
    fail "defined dynamic symbols other than the function main: $(echo $exported)"

  needed=$(readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for library in $needed; do
    case $library in
    libc.so.6 | libm.so.6 | libstdc++.so.6 | libgcc_s.so.1 | ld-linux.so.2) ;;
    *) fail "needs a library outside the system runtime: $library" ;;
    esac
  done
  pass "needs only: $(echo $needed)"

  if readelf -dW "$lib" | grep -qE '\(TEXTREL\)|\(FLAGS\).*TEXTREL'; then
    fail "has text relocations"
  else
    pass "no text relocations"
  fi

  wx=$(readelf -lW "$lib" | awk '$1 ~ /^(LOAD|GNU_STACK)$/ && $(NF-1) ~ /W/ && $(NF-1) ~ /E/')
  [ -z "$wx" ] && pass "no writable and executable segment" ||
    fail "writable and executable segment: $wx"
  ;;
pe)
  [[ $description == "PE32 executable (DLL)"*"Intel 80386"* ]] &&
    pass "PE32 DLL for i386" || fail "not a PE32 DLL for i386: $description"

  private=$("$objdump" -p "$lib")
  exported=$(echo "$private" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p')
  [ "$exported" = "main" ] && pass "exports only main" ||
    fail "exports other than exactly main: $(echo $exported)"

  imported=$(echo "$private" | sed -n 's/^\s*DLL Name: //p')
  for dll in $imported; do
    case ${dll,,} in
    kernel32.dll | msvcrt.dll | ntdll.dll | user32.dll | advapi32.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
    *) fail "imports a DLL that is not part of Windows: $dll" ;;
    esac
  done
  pass "imports only: $(echo $imported)"

  # A section whose code may be written: CODE without READONLY.
  wx=$("$objdump" -h "$lib" | awk '/^ *[0-9]+ /{name=$2; next}
    /CODE/ && !/READONLY/ {print name}')
  [ -z "$wx" ] && pass "no writable and executable section" ||
    fail "writable and executable sections: $(echo $wx)"
  ;;
*)
  echo "usage: $0 elf|pe LIBRARY [OBJDUMP]"
  exit 2
  ;;
esac

[ $failures = 0 ] || exit 1
