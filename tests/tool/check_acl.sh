#!/usr/bin/env bash
# `qzcfw acl add`: a rule record from options becomes its filters, each shown with its decoded
# context; malformed options are usage errors that leave a kept machine as it was.
set -uo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

out=$("$tool" acl add --set 7 --index 3 --family v4 --protocol udp --direction out --remote 10.1.2.3 \
  --local-port 53,5353 --json) || fail "a UDP rule did not convert"
[ "$(grep -c '"pass": "outbound"' <<<"$out")" = 2 ] || fail "two outbound filters expected: $out"
grep -q '"low": "10.1.2.3"' <<<"$out" || fail "the remote address in the context"
grep -q 'Dir:out,Prot:UDP' <<<"$out" || fail "the filter name"

out=$("$tool" acl add --protocol tcp --family v6 --direction in --app 'C:\Apps\Tool.exe') || fail "a TCP rule did not convert"
grep -q 'the rule became 2 filters' <<<"$out" || fail "a main and a listen filter expected: $out"
grep -q 'FWPM_LAYER_ALE_AUTH_LISTEN_V6' <<<"$out" || fail "the listen filter"
grep -q 'application C:\\apps\\tool.exe' <<<"$out" || fail "the lower-cased application in the context"

out=$("$tool" acl add --teredo --direction out --json) || fail "a Teredo rule did not convert"
grep -q '"inboundAdded": false' <<<"$out" || fail "an outbound Teredo rule adds no inbound filter"

out=$("$tool" acl add --local-port 90-80) || fail "an inverted range is no failure"
grep -q 'the rule became 0 filters' <<<"$out" || fail "an inverted range makes no filters: $out"

machine=$tmp/machine
"$tool" acl add --machine "$machine" >/dev/null || fail "cannot make the machine"
state() { (cd "$machine" && find . -type f -print0 | sort -z | xargs -0 sha1sum); }
before=$(state)
for args in "--local-port 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17" "--remote 10.0.0" "--remote 10.0.0.1-::1" \
  "--local 2001:db8::/255.255.0.0" "--local-port 70000" "--hash 0102" "--family ipx" "--set 65536" \
  "--label $(printf 'x%.0s' {1..64})" "--app C:\\$(printf 'a%.0s' {1..258})"; do
  # shellcheck disable=SC2086
  "$tool" acl add $args --machine "$machine" >/dev/null 2>"$tmp/err"
  code=$?
  [ "$code" = 2 ] || fail "acl add $args: exit $code, expected 2"
  [ -s "$tmp/err" ] || fail "acl add $args: no reason on stderr"
  [ "$(state)" = "$before" ] || fail "acl add $args changed the machine"
done
[ "$failures" = 0 ] && echo "all acl cases passed"
exit $((failures != 0))
