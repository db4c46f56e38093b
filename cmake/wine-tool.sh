#!/usr/bin/env bash
# Runs a Windows console program under Wine as a shell test expects a Linux one: the same exit
# code, and LF line ends on standard output (the Windows run time writes CR LF in text mode).
set -uo pipefail
"$(dirname "$0")/wine-run.sh" "$@" | sed 's/\r$//'
exit "${PIPESTATUS[0]}"
