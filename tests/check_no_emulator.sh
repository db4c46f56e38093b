#!/usr/bin/env bash
# The release DLL holds the library alone: among its symbols (the public symbols of the PDB that
# lld wrote beside it), the library's and none of the emulated machine's (namespace emu).
#   check_no_emulator.sh FILE.dll
set -euo pipefail
file=$1
pdb=${file%.*}.pdb
name=$(basename "$file")
if [ ! -f "$pdb" ]; then
  echo "$name: no PDB beside it ($pdb)"; exit 1
fi
symbols=$(llvm-pdbutil dump -publics "$pdb" | sed -n 's/.*`\(.*\)`.*/\1/p' | llvm-cxxfilt)
if ! grep -q 'channel::' <<<"$symbols"; then
  echo "$name: no symbol of the library to compare with"; exit 1
fi
emulated=$(grep -c 'emu::' <<<"$symbols" || true)
if [ "$emulated" -ne 0 ]; then
  echo "$name holds $emulated symbols of the emulated machine, for example:"
  grep -m 5 'emu::' <<<"$symbols"
  exit 1
fi
echo "$name holds no symbol of the emulated machine"
