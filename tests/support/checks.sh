# The script tests' one way to check and to count; sourced, never run.
#   check WHAT COMMAND...  runs COMMAND; "ok" or "FAIL" with WHAT, and on a
#                          failure the last lines COMMAND printed
#   ok WHAT / fail WHAT    counts a check that the script judged itself
#   finish NAME            prints "NAME: N passed, N failed"; exits 1 when
#                          any failed, else 0
passed=0
failures=0
ok() {
  printf '  ok    %s\n' "$1"
  passed=$((passed + 1))
}
fail() {
  printf '  FAIL  %s\n' "$1"
  failures=$((failures + 1))
}
check() { # WHAT COMMAND...
  local what=$1 said
  shift
  if said=$("$@" 2>&1); then
    ok "$what"
  else
    fail "$what"
    [ -z "$said" ] || tail -n 5 <<<"$said" | sed 's/^/        /'
  fi
}
finish() { # NAME
  echo "$1: $passed passed, $failures failed"
  [ "$failures" = 0 ] || exit 1
  exit 0
}
