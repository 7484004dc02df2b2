# Sourced by the scripts that run windows-x86 programs: one wineserver for the
# whole run, so each test process starts in a tenth of a second. Its
# background services must not hold the caller's output open, hence /dev/null.
#
# The prefix is the build tree's own, never the user's (~/.wine or a
# WINEPREFIX set for other programs): made by the first run (about 5 s) and
# kept for the next, the same one that `ctest --preset windows-x86` uses. A
# script stops only the wineserver it started: one that a calling script
# started (SE_WINE_SERVER names its prefix) is left to that script.
export WINEPREFIX
WINEPREFIX="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wine-prefix"
export WINEDEBUG=-all
# wine maps Windows file names to Unix ones in the locale's character set: a
# bare system's POSIX locale has no room for a name such as 日本.wav.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# No prompts to install wine's .NET and HTML engines when a prefix is first made.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_owner=0
wine_start() {
  [ "${SE_WINE_SERVER:-}" = "$WINEPREFIX" ] && return 0
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
  export SE_WINE_SERVER=$WINEPREFIX
  wine_owner=1
}
wine_stop() {
  [ "$wine_owner" = 1 ] || return 0
  wineserver -k </dev/null >/dev/null 2>&1 || true
  unset SE_WINE_SERVER
  wine_owner=0
}
