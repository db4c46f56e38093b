#!/usr/bin/env bash
# qzcfw classify end to end: the demo's ACL rule and stealth filters decide its connections, and
# --json gives one document with the verdict of each layer a connection passes.
set -uo pipefail
tool=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

demo=$("$tool" demo) || fail "the demo failed"
step=$(sed -n '/== classify/,/== qzCfwChannelFinalize/p' <<<"$demo")
grep -q "callout answers block with the action right cleared (ACL context: inside the rule) -> hard block" <<<"$step" ||
  fail "the ACL rule does not decide"
grep -q "context: rule 7-3 #2 inbound, src 10.0.0.0-10.255.255.255" <<<"$step" || fail "the context the driver receives is not shown"
grep -q "Port Scan Prevents\" callout (terminating): matched, callout answers block" <<<"$step" ||
  fail "the stealth filter does not decide"
# The SYN-flood permit below the rule's hard block is read and ignored.
grep -q "SynFloodProtection Sublayer\" (weight 0): permit, ignored: the block is hard" <<<"$step" ||
  fail "the lower sublayer's permit is not shown as ignored"
[ "$(grep -c '^verdict: block, by filter' <<<"$step")" -eq 2 ] || fail "two blocked connections expected"

json=$("$tool" classify --accept --local 192.168.1.5:443 --remote 10.1.2.3:50000 --json) || fail "classify --json failed"
python3 - "$json" <<'PY' || fail "classify --json: unexpected document"
import json, sys
d = json.loads(sys.argv[1])
assert d["verdict"] == "none" and d["decidedBy"] is None and d["absorbed"] is False
assert [l["layer"] for l in d["layers"]] == ["FWPM_LAYER_ALE_AUTH_LISTEN_V4", "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
                                           "FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4"]
PY
"$tool" classify --connect --local 10.0.0.1 --user S-1-5-21-1-2-3-1001,S-1-5-32-544 >/dev/null ||
  fail "a token of two SIDs refused"
# Every answer a policy can script is accepted.
for answer in permit permit+hard permit+soft block block+soft block+hard block+absorb block+soft+absorb continue; do
  "$tool" classify --connect --local 10.0.0.1 --callout-policy "acl=$answer" >/dev/null || fail "policy acl=$answer refused"
done
[ "$failures" -eq 0 ] && echo "classify ok"
exit $((failures != 0))
