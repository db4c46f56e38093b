#!/usr/bin/env bash
# The symbols of the Windows package: each DLL's exports resolve, through the PDB beside it (the
# DLL names only the PDB's file, so nothing else can answer), to a function of that name and a line
# of a source file below SOURCE_DIR; the tool's PDB matches it too.
#   check_pdb.sh PACKAGE_BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1 source=$2
cd /  # the PDB is found beside the binary, not in the working folder

# The PDB a binary names and its GUID and age, and the same of the PDB found beside it.
check_pdb_matches() {
  local binary=$1 named guid age
  named=$(llvm-readobj --coff-debug-directory "$binary" | awk '/PDBFileName:/ { print $2 }')
  [ "$named" = "$(basename "${binary%.*}").pdb" ] || { echo "FAILED $binary names the PDB '$named'"; return 1; }
  guid=$(llvm-readobj --coff-debug-directory "$binary" | sed -n 's/.*PDBGUID: (\(.*\))/\1/p' | tr -d ' ')
  age=$(llvm-readobj --coff-debug-directory "$binary" | awk '/PDBAge:/ { print $2 }')
  # The PDB stores the GUID's first three fields little-endian.
  local g=$guid pdb_guid
  pdb_guid=${g:6:2}${g:4:2}${g:2:2}${g:0:2}-${g:10:2}${g:8:2}-${g:14:2}${g:12:2}-${g:16:4}-${g:20:12}
  llvm-pdbutil dump -summary "$(dirname "$binary")/$named" | grep -q "GUID: {$pdb_guid}" \
    || { echo "FAILED $named does not carry the GUID $pdb_guid of $binary"; return 1; }
  llvm-pdbutil dump -summary "$(dirname "$binary")/$named" | grep -q "Age: $age\$" \
    || { echo "FAILED $named does not carry the age $age of $binary"; return 1; }
}

failed=0
for binary in "$bin"/*.dll "$bin"/*.exe; do
  check_pdb_matches "$binary" || failed=1
done

for dll in "$bin"/*.dll; do
  count=0
  while read -r name rva; do
    count=$((count + 1))
    mapfile -t frame < <(llvm-symbolizer --no-inlines --obj="$dll" --relative-address "$rva")
    file=${frame[1]%:*}; file=${file%:*}; line=${frame[1]%:*}; line=${line##*:}
    if [ "${frame[0]}" != "$name" ] || [[ "$file" != "$source"/* ]] || [ ! -f "$file" ] || [ "$line" -le 0 ]; then
      echo "FAILED $(basename "$dll")!$name at $rva resolves to '${frame[0]}' at '${frame[1]}'"
      failed=1
    fi
  done < <(llvm-readobj --coff-exports "$dll" | awk '/Name:/ { name = $2 } /RVA:/ { if (name != "") print name, $2; name = "" }')
  [ "$count" -gt 0 ] || { echo "FAILED $(basename "$dll") has no exports"; failed=1; }
  echo "$(basename "$dll"): $count exports resolved to their source lines"
done
exit $failed
