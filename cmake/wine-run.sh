#!/usr/bin/env bash
# Runs a Windows program of the mingw build under Wine, in the build's own Wine prefix
# (QZ_WINEPREFIX, by default build/mingw/wineprefix of this repository).
#   wine-run.sh PROGRAM [ARGS...]   run one program
#   wine-run.sh --start-server      a persistent wine server for a test run (CTest fixture)
#   wine-run.sh --stop-server       end it and wait for it
# A wine server started by wine itself would inherit the caller's pipes and can keep CTest or
# the build waiting; every server here starts detached, with its streams on /dev/null.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${QZ_WINEPREFIX:-$here/build/mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers; no debugger, so that a crash ends the program with a failure.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
export WINEARCH=win64

# The prefix is made once (a few seconds); parallel first runs wait for each other.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || wine cmd /c exit' </dev/null >/dev/null 2>&1
fi

case "${1:-}" in
  --start-server)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    exit 0 ;;
  --stop-server)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    exit 0 ;;
esac

# A server of its own unless one runs (then this fails at once); it lingers a few seconds.
wineserver -p10 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
