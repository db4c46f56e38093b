#!/usr/bin/env bash
# qzcfw applist and appfilter: packing the example item lists, reading list files back, loading
# them into a kept machine's driver, and a question of the driver answered.
set -uo pipefail
tool=$1 examples=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
machine=$tmp/machine
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
field() { tr -d '\r' <"$tmp/stdout" | sed -e 's/^ *//' -e 's/,$//' | grep "^\"$1\":" | head -1 | sed 's/^[^:]*: *//'; }

"$tool" applist pack "$examples/applist_common.txt" "$tmp/common.ptn" >/dev/null || fail "pack: exit $?"
cmp -s "$tmp/common.ptn" "$examples/applist_common.ptn" || fail "pack: differs from the shipped examples/applist_common.ptn"
"$tool" applist pack --digest md5 "$examples/applist_common.txt" "$tmp/md5.ptn" >/dev/null || fail "pack md5: exit $?"
"$tool" applist info --json "$tmp/md5.ptn" >"$tmp/stdout" || fail "info: exit $?"
[ "$(field status)" = 0 ] && [ "$(field checkType)" = 1 ] && [ "$(field version)" = 3 ] || fail "info: $(cat "$tmp/stdout")"
"$tool" applist dump "$examples/oem/applist_oem.ptn" >"$tmp/stdout" || fail "dump: exit $?"
grep -q "2002 permit 0x0010 da4b9237bacccdf19c0760cab7aec4a8359010b0 oemrecovery.exe" "$tmp/stdout" || fail "dump: no item 2002"

# A damaged byte fails the digest check; a bad item line names its file and line.
cp "$tmp/common.ptn" "$tmp/damaged.ptn"
printf 'X' | dd of="$tmp/damaged.ptn" bs=1 seek=200 conv=notrunc 2>/dev/null
"$tool" applist info --json "$tmp/damaged.ptn" >"$tmp/stdout"
rc=$?
[ "$rc" -eq 1 ] && [ "$(field status)" = -708 ] || fail "damaged: exit $rc, status $(field status)"
printf 'kind 1\n1 allow 0x10 %s a.exe C:\\a.exe\n' "$(printf '0%.0s' {1..40})" >"$tmp/bad.txt"
"$tool" applist pack "$tmp/bad.txt" "$tmp/bad.ptn" 2>"$tmp/stderr"
rc=$?
[ "$rc" -eq 1 ] && grep -q "bad.txt:2: the action is permit or block" "$tmp/stderr" || fail "bad line: exit $rc, $(cat "$tmp/stderr")"
[ ! -e "$tmp/bad.ptn" ] || fail "bad line: a file was written"

"$tool" applist load --machine "$machine" --windows 5.1 --oem "$examples/oem" "$examples/applist_common.ptn" >/dev/null ||
  fail "load: exit $?"
"$tool" applist items --machine "$machine" >"$tmp/stdout" || fail "items: exit $?"
grep -q "6 items, list version 3" "$tmp/stdout" || fail "items: $(head -1 "$tmp/stdout")"
"$tool" applist delete-all --machine "$machine" >/dev/null || fail "delete-all: exit $?"
"$tool" applist items --machine "$machine" >"$tmp/stdout"
grep -q "0 items" "$tmp/stdout" || fail "after delete-all: $(head -1 "$tmp/stdout")"

"$tool" appfilter ask --machine "$machine" --answer 2 --json 'C:\Tools\editor.exe' >"$tmp/stdout" || fail "ask: exit $?"
[ "$(field driverReceived)" = 2 ] && [ "$(field pushStatus)" = 0 ] || fail "ask: $(cat "$tmp/stdout")"
"$tool" appfilter enable --machine "$machine" --json >"$tmp/stdout" || fail "appfilter enable: exit $?"
[ "$(field monitorFilters)" = 2 ] || fail "appfilter enable: $(field monitorFilters) monitor filters"

for args in "applist" "applist pack --digest sha256 a b" "appfilter ask --answer 4" "applist items extra"; do
  # shellcheck disable=SC2086
  "$tool" $args --machine "$machine" >/dev/null 2>"$tmp/stderr"
  rc=$?
  [ "$rc" -eq 2 ] || fail "'$args': exit $rc, expected 2"
done

[ "$failures" -eq 0 ] || exit 1
echo "applist ok"
