#!/usr/bin/env bash
# qzcfw fw enable|disable on a kept machine: the families the switch sets up and takes down, and
# the usage errors of the group.
set -uo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
machine=$tmp/machine
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The JSON member's value, e.g. `field stealthFilters`, from the output of the last command.
field() { tr -d '\r' <"$tmp/stdout" | sed -e 's/^ *//' -e 's/,$//' | grep "^\"$1\":" | sed 's/^[^:]*: *//'; }

"$tool" fw enable --machine "$machine" --json >"$tmp/stdout" || fail "fw enable: exit $?"
[ "$(field status)" = 0 ] || fail "fw enable: status $(field status)"
[ "$(field stealthFilters)" = 6 ] || fail "fw enable: $(field stealthFilters) stealth filters"
[ "$(field sfpCallouts)" = 4 ] || fail "fw enable: $(field sfpCallouts) SFP callouts"
[ "$(field sfpFilters)" = 4 ] || fail "fw enable: $(field sfpFilters) SFP filters"
[ "$(field redirectPortText)" = '"6999,"' ] || fail "fw enable: port text $(field redirectPortText)"

"$tool" fw disable --machine "$machine" --json >"$tmp/stdout" || fail "fw disable: exit $?"
for f in stealthFilters sfpCallouts sfpFilters; do
  [ "$(field $f)" = 0 ] || fail "fw disable: $f $(field $f)"
done

"$tool" fw enable --machine "$machine" >"$tmp/stdout" || fail "fw enable (text): exit $?"
grep -q "switch filtering on: done" "$tmp/stdout" || fail "fw enable (text): no status line"

for args in "fw" "fw on" "fw enable extra" "fw disable --bogus"; do
  # shellcheck disable=SC2086
  "$tool" $args --machine "$machine" >/dev/null 2>"$tmp/stderr"
  rc=$?
  [ "$rc" -eq 2 ] || fail "'$args': exit $rc, expected 2"
  [ -s "$tmp/stderr" ] || fail "'$args': nothing on stderr"
done

[ "$failures" -eq 0 ] || exit 1
echo "fw switch ok"
