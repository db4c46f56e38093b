#!/usr/bin/env bash
# The release DLL holds the library alone: among its symbols, the library's and none of the
# emulated machine's (namespace emu).
#   check_no_emulator.sh NM FILE
set -euo pipefail
nm=$1 file=$2
symbols=$("$nm" -C "$file")
if ! grep -q ' channel::' <<<"$symbols"; then
  echo "$(basename "$file"): no symbol table to check"; exit 1
fi
emulated=$(grep -c ' emu::' <<<"$symbols" || true)
if [ "$emulated" -ne 0 ]; then
  echo "$(basename "$file") holds $emulated symbols of the emulated machine, for example:"
  grep -m 5 ' emu::' <<<"$symbols"
  exit 1
fi
echo "$(basename "$file") holds no symbol of the emulated machine"
