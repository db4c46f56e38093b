#!/usr/bin/env bash
# The Wine wrapper runs a program once more only when it failed without printing anything at its
# start or when glibc's loader aborted in the exit of the Wine process; any other failure is final,
# and every retry is said.
set -uo pipefail
run=$1
export QZ_WINE_STARTUP_SECONDS=60  # the logic, not the machine's speed, is under test here
fail=0

out=$("$run" cmd /c exit 3 2>&1); status=$?
if [ "$status" -ne 3 ] || ! grep -q "^wine-run: retrying cmd: it ended with status 3 after [0-9]* ms and printed nothing" <<<"$out"; then
  echo "a silent failure: status $status, output:"; echo "$out"; fail=1
fi
[ "$(grep -c retrying <<<"$out")" -eq 1 ] || { echo "a silent failure was retried more than once"; fail=1; }

out=$("$run" cmd /c "echo printed& exit 4" 2>&1); status=$?
if [ "$status" -ne 4 ] || grep -q retrying <<<"$out" || ! grep -q printed <<<"$out"; then
  echo "a failure with output: status $status, output:"; echo "$out"; fail=1
fi

out=$("$run" cmd /c "echo Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed 1>&2& exit 127" 2>&1); status=$?
if [ "$status" -ne 127 ] || [ "$(grep -c "^wine-run: retrying cmd: the loader aborted in the exit" <<<"$out")" -ne 1 ]; then
  echo "a loader abort at exit: status $status, output:"; echo "$out"; fail=1
fi

out=$("$run" cmd /c "echo Inconsistency detected by ld.so: dl-fini.c 1>&2& echo later 1>&2& exit 5" 2>&1); status=$?
if [ "$status" -ne 5 ] || grep -q retrying <<<"$out"; then
  echo "a loader line that is not the last: status $status, output:"; echo "$out"; fail=1
fi

out=$("$run" cmd /c exit 0 2>&1); status=$?
if [ "$status" -ne 0 ] || grep -q retrying <<<"$out"; then
  echo "a success: status $status, output:"; echo "$out"; fail=1
fi
exit "$fail"
