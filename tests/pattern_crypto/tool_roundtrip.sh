#!/usr/bin/env bash
# qzcfw pattern seal then open gives the file back; a changed byte or another IV gives exit 1 and
# no output file.
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

head -c 1000 /dev/urandom >"$dir/plain"
"$tool" pattern seal "$dir/plain" "$dir/part" >/dev/null || fail "seal"
[ "$(stat -c %s "$dir/part")" -eq $((24 + 1008)) ] || fail "part size"
[ "$(head -c 8 "$dir/part" | od -An -tx1 | tr -d ' \n')" = "000003f0000003e8" ] || fail "big-endian lengths"
"$tool" pattern open "$dir/part" "$dir/back" >/dev/null || fail "open"
cmp -s "$dir/plain" "$dir/back" || fail "round trip"

iv=00112233445566778899aabbccddeeff
sel=31,0,1,2,3,4,5,6,7,8,9,10,11,12,13,30
"$tool" pattern seal --iv $iv --select $sel "$dir/plain" "$dir/part2" >/dev/null || fail "seal with options"
"$tool" pattern open --iv $iv --select $sel "$dir/part2" "$dir/back2" >/dev/null || fail "open with options"
cmp -s "$dir/plain" "$dir/back2" || fail "round trip with options"
"$tool" pattern open "$dir/part2" "$dir/none" 2>/dev/null; [ $? -eq 1 ] || fail "other keys: exit 1"
[ ! -e "$dir/none" ] || fail "other keys: nothing written"

byte=$(od -An -tu1 -j100 -N1 "$dir/part" | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 1)))" | dd of="$dir/part" bs=1 seek=100 conv=notrunc status=none
"$tool" pattern open "$dir/part" "$dir/none" 2>/dev/null; [ $? -eq 1 ] || fail "damaged part: exit 1"
[ ! -e "$dir/none" ] || fail "damaged part: nothing written"
echo ok
