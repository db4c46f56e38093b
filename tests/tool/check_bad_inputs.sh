#!/usr/bin/env bash
# Bad input through qzcfw: each case exits with its code, says why on stderr, writes no output
# file and leaves a kept machine folder exactly as it was.
set -uo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
machine=$tmp/machine
out=$tmp/out
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$tool" driver set gss-enable 1 --machine "$machine" >/dev/null || { echo "cannot make the machine"; exit 1; }
state() { (cd "$machine" && find . -type f -print0 | sort -z | xargs -0 sha1sum); }
head -c 100 /dev/urandom >"$tmp/plain"
"$tool" pattern seal "$tmp/plain" "$tmp/part" >/dev/null || { echo "cannot seal"; exit 1; }
printf 'not a part at all, but long enough' >"$tmp/notpart"
: >"$tmp/file"

# expected exit code, then the arguments; every case also names the kept machine.
cases=(
  "2|driver ip -5"
  "2|driver ip 4294967295"
  "2|driver ip 65536"
  "2|events --count 4294967295"
  "2|events --count 0"
  "2|events --types 0"
  "2|events --module 65536"
  "2|driver set gss-enable yes"
  "2|driver set gss-enable 4294967296"
  "2|driver set gss-enable -1"
  "2|driver set gss-except-limit 65536"
  "2|driver set nosuch 1"
  "2|driver get extra"
  "2|driver get --bogus"
  "2|driver"
  "2|nosuch"
  "2|engine --layer NOSUCH"
  "2|classify --layer NOSUCH --local 10.0.0.1"
  "2|classify --local 10.0.0.1"
  "2|classify --connect --listen --local 10.0.0.1"
  "2|classify --layer ALE_AUTH_LISTEN_V4 --proto udp --local 10.0.0.1:80"
  "2|classify --layer ALE_AUTH_LISTEN_V4 --local 10.0.0.1:80 --remote 10.0.0.2:80"
  "2|classify --layer ALE_AUTH_CONNECT_V4 --local 2001:db8::1"
  "2|classify --connect --local 10.0.0.1 --remote 2001:db8::1"
  "2|classify --connect --local 10.0.0.256"
  "2|classify --connect --local 10.0.0.1:65536"
  "2|classify --connect --local 10.0.0.1:-1"
  "2|classify --connect --local [2001:db8::1"
  "2|classify --connect --local 10.0.0.1 --proto 256"
  "2|classify --connect --local 10.0.0.1:80 --icmp-type 3"
  "2|classify --connect --local 10.0.0.1 --callout-policy acl=maybe"
  "2|classify --connect --local 10.0.0.1 --callout-policy rule:7=block"
  "2|classify --connect --local 10.0.0.1 --callout-policy acl=continue+hard"
  "2|classify --connect --local 10.0.0.1 --callout-policy acl=permit+absorb"
  "2|classify --connect --local 10.0.0.1 --callout-policy acl=block+loud"
  "2|classify --connect --local 10.0.0.1 --user S-1-5-18,nobody"
  "2|classify --connect --local 10.0.0.1 --user S-1--5"
  "2|classify --layer INBOUND_TRANSPORT_V4 --local 10.0.0.1 --user S-1-5-18"
  "2|classify --connect --local 10.0.0.1 --callout-policy callout:{nope}=block"
  "2|classify --layer INBOUND_TRANSPORT_V4_DISCARD --local 10.0.0.1 --app C:\\x.exe"
  "2|pattern seal --iv 00 $tmp/plain $out"
  "2|pattern seal --select 1,2 $tmp/plain $out"
  "2|pattern seal $tmp/plain"
  "2|pattern seal $tmp/plain $out extra"
  "3|pattern seal $tmp $out"
  "3|pattern open $tmp/missing $out"
  "1|pattern open $tmp/notpart $out"
  "1|pattern open --iv 00112233445566778899aabbccddeeff $tmp/part $out"
  "1|pattern seal $tmp/file $out"
)
for c in "${cases[@]}"; do
  code=${c%%|*} args=${c#*|}
  before=$(state)
  # shellcheck disable=SC2086
  "$tool" $args --machine "$machine" >"$tmp/stdout" 2>"$tmp/stderr"
  rc=$?
  [ "$rc" -eq "$code" ] || fail "'$args': exit $rc, expected $code"
  [ -s "$tmp/stderr" ] || fail "'$args': nothing on stderr"
  [ ! -e "$out" ] || { fail "'$args': wrote $out"; rm -f "$out"; }
  ls "$tmp" "$tmp/nodir" 2>/dev/null | grep -q partial && fail "'$args': left a partial file"
  # A usage or file error runs nothing: not even the log may change.
  [ "$code" -eq 1 ] || [ "$(state)" = "$before" ] || fail "'$args': the machine folder changed"
done

# Commands without a machine, and a machine that is not a folder.
for c in "2|" "2|demo --bogus" "2|driver get --machine" "3|driver get --machine $tmp/file" \
         "3|driver get --machine $tmp/file/below" "3|pattern seal $tmp/plain $tmp/nodir/out" \
         "3|rules lint $tmp" "3|rules lint $tmp/missing" "2|rules lint" "2|rules lint --machine $machine $tmp/file"; do
  code=${c%%|*} args=${c#*|}
  # shellcheck disable=SC2086
  "$tool" $args >/dev/null 2>"$tmp/stderr"
  rc=$?
  [ "$rc" -eq "$code" ] || fail "'$args': exit $rc, expected $code"
  [ -s "$tmp/stderr" ] || fail "'$args': nothing on stderr"
  ls "$tmp" "$tmp/nodir" 2>/dev/null | grep -q partial && fail "'$args': left a partial file"
done
[ -e "$tmp/nodir" ] && fail "made the missing folder of an output file"
[ -f "$tmp/file" ] && [ ! -s "$tmp/file" ] || fail "the file named as a machine changed"

# Help of every command goes to stdout with exit 0, and never runs the command.
for args in "--help" "demo --help" "driver set --help" "events --help" "pattern seal --help" "--version"; do
  # shellcheck disable=SC2086
  "$tool" $args >"$tmp/stdout" 2>/dev/null || fail "'$args': exit $?"
  grep -q "qzcfw" "$tmp/stdout" || fail "'$args': no help text"
  grep -q "^== " "$tmp/stdout" && fail "'$args': ran the command"
done

[ "$failures" -eq 0 ] || exit 1
echo "bad inputs ok"
