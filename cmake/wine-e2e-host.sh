#!/usr/bin/env bash
# The Wine prefix of the end-to-end tests (QZ_WINEPREFIX, by default build/mingw/wineprefix-e2e)
# with the Wine-hosted drivers running in it as a kernel-driver service (CTest fixture).
#   wine-e2e-host.sh start SERVICE.exe DRIVER.sys FWPUCLNT.dll
#       boot the prefix, put the engine's client DLL in its system folder, start the driver, wait
#   wine-e2e-host.sh stop SERVICE.exe
#       stop and remove the driver, end the prefix
# The prefix is not the other tests' one: there the product's devices must stay absent and the
# engine Wine's own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export QZ_WINEPREFIX=${QZ_WINEPREFIX:-$here/build/mingw/wineprefix-e2e}
run=$here/cmake/wine-run.sh
log=$QZ_WINEPREFIX-service.log

# A service started by a wine whose output is a pipe keeps that pipe open for as long as it runs,
# so the service program writes to a file; `timeout` turns a hang into a failure.
service() {
  local status=0
  timeout 120 "$run" "$@" </dev/null >"$log" 2>&1 || status=$?
  [ "$status" -eq 124 ] && echo "timed out after 120 s" >>"$log"
  return "$status"
}

case "${1:-}" in
  start)
    # A persistent server keeps the driver between test programs (Wine ends services with its
    # last process) and is booted before the start, which otherwise times out.
    "$run" --start-server
    # Ours in place of Wine's, for every program of the prefix.
    cp "$4" "$QZ_WINEPREFIX/drive_c/windows/system32/fwpuclnt.dll"
    "$run" reg add 'HKCU\Software\Wine\DllOverrides' /v fwpuclnt /d native /f </dev/null >/dev/null 2>&1
    if ! service "$2" start "Z:$3"; then
      echo "the Wine-hosted drivers did not start in $QZ_WINEPREFIX:"; cat "$log"
      "$run" --stop-server
      exit 1
    fi
    echo "the Wine-hosted drivers run in $QZ_WINEPREFIX" ;;
  stop)
    service "$2" stop || { echo "the Wine-hosted drivers did not stop:"; cat "$log"; }
    "$run" --stop-server ;;
  *)
    echo "usage: $0 start SERVICE.exe DRIVER.sys FWPUCLNT.dll | stop SERVICE.exe" >&2; exit 2 ;;
esac
