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

# Two failures of Wine itself, and nothing else, are run once more: a program ended at its start
# before it printed anything, within QZ_WINE_STARTUP_SECONDS (default 2), as Wine does now and then
# on a loaded machine; and glibc's loader aborting in the exit of the Wine process after the
# program finished ("Inconsistency detected by ld.so: dl-fini.c"). Every retry is said on stderr
# with its reason. Output is passed on as it comes, stdout and stderr apart.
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

silent_start_failure() {
  [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ] && [ "$elapsed_ms" -lt $(( startup_limit * 1000 )) ]
}
loader_exit_abort() {
  tail -n 1 "$scratch/err" | grep -q '^Inconsistency detected by ld.so: dl-fini.c'
}

status=0
run_once "$@" || status=$?
reason=
if [ "$status" -ne 0 ]; then
  if silent_start_failure; then
    reason="it ended with status $status after ${elapsed_ms} ms and printed nothing (a Wine start-up failure)"
  elif loader_exit_abort; then
    reason="the loader aborted in the exit of the Wine process (status $status)"
  fi
fi
if [ -n "$reason" ]; then
  echo "wine-run: retrying $(basename "$1"): $reason" >&2
  status=0
  run_once "$@" || status=$?
fi
exit "$status"
