#!/usr/bin/env bash
# expect_rejected.sh KIND LIB OBJDUMP PATTERN...: the hygiene check must
# reject LIB, and its report must name every PATTERN.
set -uo pipefail
kind=$1 lib=$2 objdump=$3
shift 3
report=$(bash "$(dirname "$0")/check_library.sh" "$kind" "$lib" "$objdump")
status=$?
echo "$report"
if [ $status = 0 ]; then
  echo "FAIL: the check accepted $lib"
  exit 1
fi
for pattern in "$@"; do
  if ! grep -q "^FAIL: .*$pattern" <<<"$report"; then
    echo "FAIL: the check did not report: $pattern"
    exit 1
  fi
done
echo "ok: rejected for each of: $*"
