#!/usr/bin/env bash
# A kept machine with several commands on it: concurrent writers keep every update, a reader
# beside a writer undoes nothing and writes nothing, a save killed halfway or stopped by a full
# disk leaves the folder as it was (exit 3), and state that lives in the library lasts through a
# `qzcfw run` script.
set -uo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
m=$tmp/machine
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# What a folder holds: the generation "current" names and the drives (a killed save's leftovers
# beside them are removed by the next command that writes).
state() { (cd "$1" && cat current && find C "$(cat current)" -type f -print0 | sort -z | xargs -0 sha1sum); }
rules() { "$tool" rule list --json --machine "$m" | grep -c '"index"'; }
add() { "$tool" rule add --set 7 --index "$1" --family v4 --protocol tcp --direction in --local-port 80 --machine "$m" >/dev/null; }

"$tool" machine init --machine "$m" >/dev/null || fail "init"
# Two writers at once, and a reader beside them, for some rounds: every add survives.
rounds=10
for i in $(seq 1 $rounds); do
  add $((2 * i)) & a=$!
  add $((2 * i + 1)) & b=$!
  "$tool" rule show --machine "$m" >/dev/null & c=$!
  wait $a || fail "add $((2 * i))"
  wait $b || fail "add $((2 * i + 1))"
  wait $c || fail "show beside the adds"
done
[ "$(rules)" = $((2 * rounds)) ] || fail "concurrent adds: $(rules) rules kept of $((2 * rounds))"

# A read-only command writes nothing, and works on a folder it cannot write.
before=$(state "$m")
chmod -R a-w "$m"
"$tool" rule list --machine "$m" >/dev/null || fail "rule list on a read-only folder"
"$tool" engine --machine "$m" >/dev/null || fail "engine on a read-only folder"
chmod -R u+w "$m"
[ "$(state "$m")" = "$before" ] || fail "a read-only command changed the folder"

# A save killed halfway (the file-size limit ends the process as it writes the engine state)
# and a save that meets a full disk (the same limit, its signal ignored) leave the folder as it was.
# The log starts anew, so that the limit stops the engine state's write, not the log's.
rm "$m/qzdbg.log"
before=$(state "$m")
(ulimit -f 16; exec "$tool" rule add --set 9 --index 1 --protocol tcp --direction out --machine "$m") >/dev/null 2>&1
[ $? -ne 0 ] || fail "a command killed while saving succeeded"
"$tool" rule list --machine "$m" >/dev/null || fail "the folder after a killed save"
[ "$(state "$m")" = "$before" ] || fail "a killed save changed what the folder holds"
(trap '' XFSZ; ulimit -f 16; exec "$tool" rule add --set 9 --index 1 --protocol tcp --direction out --machine "$m") >/dev/null 2>"$tmp/err"
rc=$?
[ $rc -eq 3 ] || fail "a full disk: exit $rc, expected 3 ($(cat "$tmp/err"))"
[ "$(state "$m")" = "$before" ] || fail "a failed save changed what the folder holds"
add 100 || fail "an add after the failed saves"
[ "$(rules)" = $((2 * rounds + 1)) ] || fail "after the failed saves: $(rules) rules"
leftovers=$(ls "$m" | grep -v -x -e C -e current -e lock -e qzdbg.log -e "$(cat "$m/current")")
[ -z "$leftovers" ] || fail "leftovers of the killed saves: $leftovers"

# The registry keeps names beyond Latin-1 apart and every value type as it was.
printf '\xff\xfe' >"$tmp/u.reg"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\日本]\r\n"名"="値"\r\n; a comment \\\r\n"Q"=hex(b):01,00,00,00,00,00,00,00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\中国]\r\n"X"=hex(2):25,00,41,00,00,00\r\n' |
  iconv -f UTF-8 -t UTF-16LE >>"$tmp/u.reg"
"$tool" machine import-reg "$tmp/u.reg" --machine "$m" >/dev/null || fail "import of a unicode export"
"$tool" machine restart-engine --machine "$m" >/dev/null || fail "a run after the import"
saved=$(iconv -f UTF-16 -t UTF-8 "$m/$(cat "$m/current")/registry.reg")
grep -q '^\[HKEY_LOCAL_MACHINE\\SOFTWARE\\日本\]' <<<"$saved" || fail "the key 日本: $saved"
grep -q '^\[HKEY_LOCAL_MACHINE\\SOFTWARE\\中国\]' <<<"$saved" || fail "the key 中国: $saved"
grep -q '^"名"="値"' <<<"$saved" || fail "a unicode name and string: $saved"
grep -q '^"Q"=hex(b):01,00,00,00,00,00,00,00' <<<"$saved" || fail "a REG_QWORD (after a comment ending in a backslash): $saved"
grep -q '^"X"=hex(2):25,00,41,00,00,00' <<<"$saved" || fail "a REG_EXPAND_SZ: $saved"

# The library's memory lasts through a script: exception rules restored, one added, saved.
printf 'rule add --set 1 --index 2 --text "ACCESS,TCP,,,,81,IN,0,0,0,ACCEPT,0,"\ngss save\n' | "$tool" run - --machine "$m" >/dev/null ||
  fail "the first exception rule"
printf 'gss restore\nrule add --set 1 --index 3 --text "ACCESS,TCP,,,,80,IN,0,0,0,ACCEPT,0,"\ngss save\n' >"$tmp/script"
"$tool" run "$tmp/script" --machine "$m" >"$tmp/out" 2>&1 || fail "the script: $(cat "$tmp/out")"
printf 'rule list\nrule add --set 1 --index 99999 --text x\n' | "$tool" run - --machine "$m" >"$tmp/out" 2>&1
[ $? -eq 2 ] || fail "a script's failing line gives its exit code: $(cat "$tmp/out")"
grep -q 'line 2 ended with exit code 2' "$tmp/out" || fail "the failing line is named: $(cat "$tmp/out")"

printf 'rule list --machine %s\n' "$tmp/other" | "$tool" run - --machine "$m" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a script's line naming another machine folder is refused"
[ ! -e "$tmp/other" ] || fail "the other folder was made"

[ "$failures" -eq 0 ] || exit 1
echo "machine writers ok"
