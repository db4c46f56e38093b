#!/usr/bin/env bash
# `qzcfw rule`: the rule commands from the command line, their statuses as exit codes, and the
# demo's walk of a macro, GSS scan and exception rules and an ACL rule through their filters.
set -uo pipefail
tool=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$tool" rule add --set 1 --index 1 --type 2 --text "WEB = 80, 443" >/dev/null || fail "a macro was refused"
"$tool" rule add --set 1 --index 300 --text "STREAM,TCP,,,,80,IN,1,0,0,DROP,0,1:1:x,GET" >/dev/null ||
  fail "a scan rule was refused"
"$tool" rule add --set 4 --index 2 --protocol tcp --direction out >/dev/null || fail "an ACL rule was refused"

out=$("$tool" rule add --text "$(printf 'x%.0s' {1..2304})")
[ $? = 1 ] || fail "a text of 2304 characters: exit 1 expected"
grep -q 'failed: qzCfwAddRule returned -90 (QZ_CFW_E_TEXT_TOO_LONG)' <<<"$out" || fail "the -90 status: $out"
out=$("$tool" rule add --set 1 --index 3 --text "ACCESS,TCP,,,,80,IN,0,0,0,ACCEPT,0,")
[ $? = 0 ] || fail "an exception rule: $out"
out=$("$tool" rule add --set 1 --index 99999 --text x 2>&1)
[ $? = 2 ] || fail "an index past 65535 is a usage error: $out"
"$tool" rule del 1 2 >/dev/null 2>&1
[ $? = 2 ] || fail "rule del without a type is a usage error"
# Options of another form of rule, and empty values, are usage errors.
for args in "--type 2 --text x --protocol tcp" "--text x --teredo" "--text x --app C:\\a.exe" "--driver-flag 0" \
            "--type 4" "--text ''" "--protocol ''"; do
  eval "\"\$tool\" rule add $args" >/dev/null 2>&1
  [ $? = 2 ] || fail "rule add $args: a usage error expected"
done
[ "$("$tool" rule show --json)" = "[]" ] || fail "a fresh machine's driver holds no rule"
"$tool" rule del-range 1 0 65535 --type 2 >/dev/null
[ $? = 1 ] || fail "del-range with type 2 is refused (-553)"

demo=$("$tool" demo | sed -n '/== rule commands/,/^$/p')
[ "$(grep -c 'status 0 (QZ_CFW_OK);' <<<"$demo")" = 8 ] || fail "every demo step succeeds: $demo"
grep -q 'rule 1-500 type 8   driver: 3 filters, engine: 3 of them' <<<"$demo" || fail "the scan rule's filters: $demo"
tail -n 2 <<<"$demo" | grep -q '^0 rules' || fail "everything deleted at the end: $demo"

[ "$failures" = 0 ] || exit 1
echo "rule commands from the command line: ok"
