#!/usr/bin/env bash
# qzcfw pattern pack|info|unpack|load|unload|version|newest and gss save|restore on a kept machine,
# from the example pattern source; a failing source line is refused with its FILE:LINE: message.
set -uo pipefail
tool=$1
examples=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
machine=$tmp/machine
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
field() { tr -d '\r' <"$tmp/stdout" | sed -e 's/^ *//' -e 's/,$//' | grep "^\"$1\":" | head -1 | sed 's/^[^:]*: *//'; }

src=$examples/firewall_pattern
"$tool" pattern pack --macros "$src/macros.txt" --rules "$src/rules.txt" --version 0x50F00007 "$tmp/fw.ptn" \
  >"$tmp/stdout" || fail "pack: exit $?"
[ -s "$tmp/fw.ptn" ] || fail "pack: no file"

"$tool" pattern info --json "$tmp/fw.ptn" >"$tmp/stdout" || fail "info: exit $?"
[ "$(field version)" = 7 ] || fail "info: version $(field version)"
[ "$(grep -c '"digestOk": true' "$tmp/stdout")" = 2 ] || fail "info: digests"

"$tool" pattern unpack "$tmp/fw.ptn" "$tmp/parts" >/dev/null || fail "unpack: exit $?"
grep -q "WEB_PORTS" "$tmp/parts/part1-macros.txt" || fail "unpack: macros"
cmp -s "$src/rules.txt" "$tmp/parts/part2-rules.txt" || fail "unpack: rules differ from the source"

"$tool" pattern load --machine "$machine" --json "$tmp/fw.ptn" >"$tmp/stdout" 2>"$tmp/stderr" || fail "load: exit $?"
[ "$(field status)" = 0 ] || fail "load: status $(field status)"
[ "$(field loadedVersion)" = 7 ] || fail "load: version $(field loadedVersion)"
[ ! -s "$tmp/stderr" ] || fail "load: progress shown although stderr is no terminal"
"$tool" pattern version --machine "$machine" --json >"$tmp/stdout" || fail "version: exit $?"
[ "$(field version)" = 7 ] || fail "version: $(field version)"
"$tool" pattern load --machine "$machine" --json "$tmp/fw.ptn" >"$tmp/stdout"
[ "$(field status)" = -701 ] || fail "second load: status $(field status)"
out=$("$tool" pattern load --machine "$machine" "$tmp/fw.ptn")
grep -q "failed: qzCfwLoadPatternFile returned -701 (QZ_CFW_E_PATTERN_LOADED)" <<<"$out" || fail "second load: no status name: $out"
! grep -q "loaded version" <<<"$out" || fail "second load: a refused load says it loaded: $out"
"$tool" pattern unload --machine "$machine" --json >"$tmp/stdout" || fail "unload: exit $?"
[ "$(field loadedVersion)" = 0 ] || fail "unload: version $(field loadedVersion)"
"$tool" pattern unload --machine "$machine" --json >"$tmp/stdout"
[ "$(field status)" = -706 ] || fail "second unload: status $(field status)"

mkdir "$tmp/dir"
cp "$tmp/fw.ptn" "$tmp/dir/b.ptn"
"$tool" pattern pack --macros "$src/macros.txt" --rules "$src/rules.txt" --version 3 "$tmp/dir/a.ptn" >/dev/null
"$tool" pattern newest --machine "$machine" "$tmp/dir" >"$tmp/stdout" || fail "newest: exit $?"
grep -q "b.ptn" "$tmp/stdout" || fail "newest: $(cat "$tmp/stdout")"

"$tool" gss save --machine "$machine" >"$tmp/stdout" || fail "gss save: exit $?"
"$tool" gss restore --machine "$machine" >"$tmp/stdout" || fail "gss restore: exit $?"

printf 'BAD = 1.2.3.4, 80\n' >"$tmp/bad.txt"
"$tool" pattern pack --macros "$tmp/bad.txt" --rules "$src/rules.txt" "$tmp/bad.ptn" >/dev/null 2>"$tmp/stderr"
[ $? -eq 1 ] || fail "bad pack: exit code"
grep -q "bad.txt:1: " "$tmp/stderr" || fail "bad pack: no FILE:LINE: message"
[ ! -e "$tmp/bad.ptn" ] || fail "bad pack: a file was written"

[ "$failures" -eq 0 ] || exit 1
echo "pattern tool ok"
