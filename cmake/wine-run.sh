#!/usr/bin/env bash
# Runs a Windows program of the mingw build under Wine, in the build's own Wine prefix.
# QZ_WINEPREFIX names the prefix; by default build/mingw/wineprefix beside this script's repository.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${QZ_WINEPREFIX:-$here/build/mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers; no debugger, so that a crash ends the program with a failure.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
export WINEARCH=win64
exec wine "$@"
