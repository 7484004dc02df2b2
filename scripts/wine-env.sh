# Sourced by the scripts that run windows-x86 programs: one wineserver for the
# whole run, so each test process starts in a tenth of a second. Its
# background services must not hold the caller's output open, hence /dev/null.
export WINEDEBUG=-all
# wine maps Windows file names to Unix ones in the locale's character set: a
# bare system's POSIX locale has no room for a name such as 日本.wav.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# No prompts to install wine's .NET and HTML engines when a prefix is first made.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_start() {
  # Already running (another run, or a desktop session) is just as good.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
}
wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
