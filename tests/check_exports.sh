#!/usr/bin/env bash
# The shared library (ELF .so or Windows .dll) exports exactly the names of the export list.
set -euo pipefail
lib=$1 def=$2
want=$(sed -n '/^EXPORTS/,$p' "$def" | tail -n +2 | sed 's/;.*//' | awk 'NF{print $1}' | sort)
case "$lib" in
  *.dll)
    have=$(x86_64-w64-mingw32-objdump -p "$lib" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      awk '/^\t\[/ {print $NF}' | sort) ;;
  *)
    have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRW]$/ {print $3}' | grep -vxE '_init|_fini|__bss_start|_edata|_end' | sort) ;;
esac
if [ "$want" != "$have" ]; then
  echo "export list and library differ:"; diff <(echo "$want") <(echo "$have"); exit 1
fi
echo "$(echo "$want" | wc -l) exports match"
