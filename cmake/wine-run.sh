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

# Wine on a loaded machine now and then ends a program at its start, before the program prints
# anything. That one signature, and nothing else, is run once more: a failure with no output at
# all within QZ_WINE_STARTUP_SECONDS (default 2). Every retry is said on stderr with its reason.
# Output is passed on as it comes, stdout and stderr apart.
startup_limit=${QZ_WINE_STARTUP_SECONDS:-2}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run_once() {
  local started=$EPOCHREALTIME status=0
  wine "$@" > >(tee "$scratch/out") 2> >(tee "$scratch/err" >&2) || status=$?
  wait  # for both tee processes, so the files are complete
  elapsed_ms=$(( (${EPOCHREALTIME/./} - ${started/./}) / 1000 ))
  return "$status"
}

status=0
run_once "$@" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ] &&
   [ "$elapsed_ms" -lt $(( startup_limit * 1000 )) ]; then
  echo "wine-run: retrying $(basename "$1"): it ended with status $status after ${elapsed_ms} ms and printed nothing (a Wine start-up failure)" >&2
  status=0
  run_once "$@" || status=$?
fi
exit "$status"
