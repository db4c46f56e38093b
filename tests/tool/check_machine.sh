#!/usr/bin/env bash
# A kept machine folder: the drivers' state and the engine's persistent objects survive a run and
# an engine restart, a reboot keeps only the persistent objects and the registry; a registry the
# registry editor exported (UTF-16LE with a byte-order mark) seeds a machine; a malformed folder
# is refused with its file and line and left exactly as it was.
set -uo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
m=$tmp/machine
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
state() { (cd "$1" && find . -type f ! -name lock -print0 | sort -z | xargs -0 sha1sum); }
# The generation folder that holds a machine's kept files.
kept() { echo "$1/$(cat "$1/current")"; }
# The value of a setting in `driver get --json` (one line per field).
setting() { "$tool" driver get --json --machine "$m" | tr -d ' \n' | sed -n "s/.*\"$1\":{\"status\":[-0-9]*,\"value\":\([0-9]*\)}.*/\1/p"; }
persistent() { "$tool" machine show --json --machine "$m" | tr -d ' \n' | sed -n 's/.*"persistent":\({[^}]*}\).*/\1/p'; }

"$tool" machine init --machine "$m" >/dev/null || fail "init"
"$tool" driver set gss-enable on --machine "$m" >/dev/null || fail "set gss-enable"
"$tool" engine --init --machine "$m" >/dev/null || fail "engine --init"
engine=$(persistent)
case "$engine" in *'"providers":1'*) ;; *) fail "no persistent provider after initialisation: $engine" ;; esac

[ "$(setting gss-enable)" = 1 ] || fail "gss-enable after a run: $(setting gss-enable)"
"$tool" machine restart-engine --machine "$m" >/dev/null || fail "restart-engine"
[ "$(setting gss-enable)" = 1 ] || fail "gss-enable after an engine restart"
[ "$(persistent)" = "$engine" ] || fail "engine after a restart: $(persistent)"
"$tool" machine reboot --machine "$m" >/dev/null || fail "reboot"
[ "$(setting gss-enable)" = 0 ] || fail "gss-enable after a reboot"
[ "$(persistent)" = "$engine" ] || fail "engine after a reboot: $(persistent)"

# The registry editor's export, UTF-16LE with a byte-order mark, merged in and read as a folder's own.
reg='Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters]\r\n"MaxGssException"=dword:00000040\r\n"Note"="caf\xc3\xa9"\r\n'
{ printf '\xff\xfe'; printf "$reg" | iconv -f UTF-8 -t UTF-16LE; } >"$tmp/export.reg"
"$tool" machine import-reg "$tmp/export.reg" --machine "$m" >/dev/null || fail "import-reg"
[ "$(setting gss-except-limit)" = 64 ] || fail "limit after import: $(setting gss-except-limit)"
iconv -f UTF-16 -t UTF-8 "$(kept "$m")/registry.reg" | grep -q '"Note"="café"' || fail "the export's text as the registry keeps it"
mkdir "$tmp/seeded" && cp "$tmp/export.reg" "$tmp/seeded/registry.reg"
m=$tmp/seeded
"$tool" driver get --machine "$m" >/dev/null 2>&1 && fail "a read-only command on a folder no command has made a machine"
"$tool" machine init --machine "$m" >/dev/null || fail "init of a seeded folder"
[ "$(setting gss-except-limit)" = 64 ] || fail "a UTF-16 registry.reg: $(setting gss-except-limit)"
m=$tmp/machine

# Malformed kept files: exit 3, the file and line on stderr, the folder as it was.
printf 'Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"A"=dword:1\r\n"B"=nonsense\r\n' >"$tmp/bad.reg"
before=$(state "$m")
"$tool" machine import-reg "$tmp/bad.reg" --machine "$m" >/dev/null 2>"$tmp/err"
[ $? -eq 3 ] || fail "a malformed import: exit 3"
grep -q "bad.reg: line 4" "$tmp/err" || fail "a malformed import names its line: $(cat "$tmp/err")"
[ "$(state "$m")" = "$before" ] || fail "a malformed import changed the folder"
for file in registry.reg drivers.json engine.bin; do
  cp -r "$m" "$tmp/broken"
  at=$(kept "$tmp/broken")
  case $file in
    registry.reg) printf '"\0B\0"\0=\0n\0' >>"$at/$file" ;;
    drivers.json) printf '{"truncated": [' >"$at/$file" ;;
    engine.bin) truncate -s -7 "$at/$file" ;;
  esac
  before=$(state "$tmp/broken")
  "$tool" driver get --machine "$tmp/broken" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  [ $rc -eq 3 ] || fail "malformed $file: exit $rc, expected 3"
  grep -q "$file: .*\(line\|byte\) [0-9]" "$tmp/err" || fail "malformed $file: no file and place: $(cat "$tmp/err")"
  [ "$(state "$tmp/broken")" = "$before" ] || fail "malformed $file: the folder changed"
  rm -rf "$tmp/broken"
done

# A run whose machine cannot be written back fails (here the log cannot be appended to).
cp -r "$m" "$tmp/unwritable" && rm -f "$tmp/unwritable/qzdbg.log" && mkdir "$tmp/unwritable/qzdbg.log"
"$tool" driver set gss-enable on --machine "$tmp/unwritable" >/dev/null 2>"$tmp/err"
rc=$?
[ $rc -eq 3 ] || fail "a failed save: exit $rc, expected 3"
grep -q "qzdbg.log" "$tmp/err" || fail "a failed save names its file: $(cat "$tmp/err")"

[ "$failures" -eq 0 ] || exit 1
echo "kept machines ok"
