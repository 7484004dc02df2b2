#!/usr/bin/env bash
# The validate corpus (tests/validate-corpus): modules built against the
# installed SDK as a module developer builds them, for linux-x86 and
# windows-x86; each must get the verdict of verdicts.txt at level 5, from
# the check named there and with a hint holding the words given, natively
# and under wine. Needs build/linux-x86 and build/windows-x86.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d -t se-corpus.XXXXXX)
source scripts/wine-env.sh
wine_start
trap 'wine_stop; rm -rf "$work"' EXIT

failures=0
for platform in linux-x86 windows-x86; do
  sdk=$work/sdk-$platform
  cmake --install "build/$platform" --prefix "$sdk" >/dev/null
  cmake -S tests/validate-corpus -B "$work/$platform" -DCMAKE_PREFIX_PATH="$sdk" \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/SeSdk/toolchain-$platform.cmake" >/dev/null
  cmake --build "$work/$platform" -j "$(nproc)" >/dev/null
  while read -r fixture revision verdict check words; do
    case $fixture in '#'* | '') continue ;; esac
    if [ "$platform" = windows-x86 ]; then
      report=$(wine "$sdk/bin/sehost.exe" validate "$work/$platform/$fixture.dll" 2>&1 | tr -d '\r' || true)
    else
      report=$("$sdk/bin/sehost" validate "$work/$platform/$fixture.so" 2>&1 || true)
    fi
    problem=
    # A verdict marked with a platform ("FAIL:linux-x86") is judged there only.
    if [ "${verdict#*:}" != "$verdict" ]; then
      if [ "${verdict#*:}" != "$platform" ]; then
        printf '  skip  %-18s %s: judged on %s only\n' "$fixture" "$platform" "${verdict#*:}"
        continue
      fi
      verdict=${verdict%%:*}
    fi
    if [ "$verdict" = PASS ]; then
      ! grep -qE '^  (FAIL|WARN)' <<<"$report" || problem="a FAIL or WARN"
    else
      line=$(grep -A1 "^  $verdict  .*\[$check\]" <<<"$report" || true)
      [ -n "$line" ] || problem="no $verdict from [$check]"
      [ -z "$line" ] || grep -qF "$words" <<<"$line" || problem="a hint without \"$words\""
    fi
    if [ -z "$problem" ]; then
      printf '  ok    %-18s %s %s %s\n' "$fixture" "$platform" "$verdict" "$check"
    else
      printf '  FAIL  %-18s %s: %s\n%s\n' "$fixture" "$platform" "$problem" "$report"
      failures=$((failures + 1))
    fi
  done <tests/validate-corpus/verdicts.txt
done
[ "$failures" = 0 ] || { echo "validate corpus: $failures fixtures misjudged"; exit 1; }
echo "validate corpus: every fixture judged as listed"
