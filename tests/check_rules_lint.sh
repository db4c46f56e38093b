#!/usr/bin/env bash
# `qzcfw rules lint`: the shipped example lints clean; failing lines come out as FILE:LINE: text.
set -euo pipefail
tool=$1 examples=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

out=$("$tool" rules lint --macros "$examples/macros.txt" "$examples/rules.txt")
[ -z "$out" ] || { echo "example rules do not lint clean:"; echo "$out"; exit 1; }

printf 'PORTS = 80, 443\r\nMIXED = 10.0.0.1, 80\r\n' > "$tmp/macros.txt"
printf '%s\n' \
  '# comment' \
  '' \
  'ACCESS, TCP, , , , PORTS, IN, 0, 0, 0, ACCEPT, 0,' \
  'ACCESS, SCTP, , , , 80, IN, 0, 0, 0, DROP, 0,' \
  'ACCESS, TCP, , , , 80, IN, 0, 0, 7x, DROP, 0,' \
  'ACCESS, TCP, , , , 80' > "$tmp/rules.txt"
printf 'ACCESS, TCP, , , , 80, IN, 0, 0, 0, DROP, 0,' >> "$tmp/rules.txt"  # no line end
expected="$tmp/macros.txt:2: syntax error
$tmp/rules.txt:4: Invalid protocol name at 3rd field.
$tmp/rules.txt:5: Delimiter error after 11th field.
$tmp/rules.txt:6: syntax error
$tmp/rules.txt:7: no line end: a pattern part drops this line"
set +e
out=$("$tool" rules lint --macros "$tmp/macros.txt" "$tmp/rules.txt")
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "exit $rc, expected 1"; exit 1; }
[ "$out" = "$expected" ] || { echo "lint output differs:"; diff <(echo "$expected") <(echo "$out"); exit 1; }

set +e
"$tool" rules lint "$tmp/missing.txt" 2>/dev/null
rc=$?
set -e
[ "$rc" -eq 3 ] || { echo "unreadable file: exit $rc, expected 3"; exit 1; }
echo "rules lint ok"
