#!/usr/bin/env bash
# Each Windows program or DLL imports only the DLLs of the allowed list (case-insensitive).
#   check_imports.sh "KERNEL32.dll msvcrt.dll ..." FILE...
set -euo pipefail
allowed=$(tr ' ' '\n' <<<"$1" | awk 'NF' | tr 'A-Z' 'a-z')
shift
status=0
for file in "$@"; do
  name=$(basename "$file")
  if ! imports=$(x86_64-w64-mingw32-objdump -p "$file" | awk '/^\tDLL Name: / {print $3}') || [ -z "$imports" ]; then
    echo "$name: no import table found"; status=1; continue
  fi
  others=$(tr 'A-Z' 'a-z' <<<"$imports" | grep -vxF "$allowed" || true)
  if [ -n "$others" ]; then
    echo "$name imports DLLs outside the allowed list:" $others; status=1
  else
    echo "$name imports" $imports
  fi
done
exit $status
