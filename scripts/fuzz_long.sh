#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset (build/fuzz/fuzz/fuzz_*) JOBS at a time, each for
# FUZZ_LONG_SECONDS with its dictionary (fuzz/dict/<target>.dict) and options
# (fuzz/flags/<target>.flags), then merges what a clean run found, minimised, into
# fuzz/corpus/<target>. A failing target does not stop the others. At the end it prints one line
# per target (runs, corpus size, clean or the failing input's path) and exits 1 if any failed.
#
#   scripts/fuzz_long.sh               every target
#   scripts/fuzz_long.sh NAME...       only those (pattern or fuzz_pattern)
#   JOBS (default: the cores this process may use), FUZZ_LONG_SECONDS (default 600).
#
# Each target's files are under build/fuzz/long/: <target>.log, <target>.merge.log, and
# <target>/crashes/, which keeps the inputs of earlier runs too.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_LONG_SECONDS=${FUZZ_LONG_SECONDS:-600}
[[ $JOBS =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a count of runs at a time, not '$JOBS'" >&2; exit 2; }
bin=build/fuzz/fuzz
long=build/fuzz/long

shorts=()
if [ $# -eq 0 ]; then
  for f in "$bin"/fuzz_*; do shorts+=("${f#"$bin"/fuzz_}"); done
else
  for n in "$@"; do shorts+=("${n#fuzz_}"); done
fi
for short in "${shorts[@]}"; do
  [ -x "$bin/fuzz_$short" ] || { echo "no fuzz target $bin/fuzz_$short (build the fuzz preset)" >&2; exit 2; }
done

# The input the run left in its crashes folder, if it left one (crash-, leak-, timeout-, oom-…).
new_artifact() {
  local crashes=$1 stamp=$2 newest
  newest=$(ls -t "$crashes" | head -n 1)
  [ -n "$newest" ] && [ "$crashes/$newest" -nt "$stamp" ] && echo "$crashes/$newest"
}

# Fuzzes one target and writes "runs corpus result" to build/fuzz/long/<target>.result.
fuzz_one() {
  local short=$1 f name corpus work found crashes dict flags runs result artifact
  f=$bin/fuzz_$short; name=fuzz_$short; corpus=fuzz/corpus/$short
  work=$long/$short; found=$work/found; crashes=$work/crashes
  rm -rf "$found" && mkdir -p "$corpus" "$found" "$crashes"
  dict=; [ -f "fuzz/dict/$short.dict" ] && dict=-dict=fuzz/dict/$short.dict
  flags=$(cat "fuzz/flags/$short.flags" 2>/dev/null || true)
  touch "$work.start"
  result=clean
  # shellcheck disable=SC2086 # $dict and $flags are lists of options
  if ! "$f" -max_total_time="$FUZZ_LONG_SECONDS" -timeout=5 -print_final_stats=1 $dict $flags \
      -artifact_prefix="$crashes/" "$found" "$corpus" >"$work.log" 2>&1; then
    artifact=$(new_artifact "$crashes" "$work.start" || true)
    result=${artifact:-"failed, no input kept (see $work.log)"}
  elif ! "$f" -merge=1 "$corpus" "$found" >"$work.merge.log" 2>&1; then
    result="merge failed (see $work.merge.log)"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log" | tail -n 1)
  echo "${runs:--} $(ls "$corpus" | wc -l) $result" >"$work.result"
  echo "-- $name: $result"
}

mkdir -p "$long"
echo "== ${#shorts[@]} targets, $FUZZ_LONG_SECONDS s each, $JOBS at a time"
running=0
for short in "${shorts[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then wait -n || true; running=$((running - 1)); fi
  rm -f "$long/$short.result"
  fuzz_one "$short" &
  running=$((running + 1))
done
wait

# What a failed run's log says: the sanitizer's or libFuzzer's report and its summary, else its end.
report() {
  if grep -q 'ERROR:' "$1"; then
    grep -m 1 -A 14 'ERROR:' "$1"
    grep '^SUMMARY:' "$1" || true
  else
    tail -n 20 "$1"
  fi
}

# Sets runs, size and result from what fuzz_one wrote for target $1.
read_result() {
  runs=- size=- result="no result (see $long/$1.log)"
  if [ -f "$long/$1.result" ]; then read -r runs size result <"$long/$1.result"; fi
}

failed=0
for short in "${shorts[@]}"; do
  read_result "$short"
  [ "$result" = clean ] && continue
  failed=$((failed + 1))
  log=$long/$short.log; [[ $result == "merge failed"* ]] && log=$long/$short.merge.log
  echo "== fuzz_$short: $log"
  [ -f "$log" ] && report "$log"
done
printf '%-22s %12s %8s  %s\n' target runs corpus result
for short in "${shorts[@]}"; do
  read_result "$short"
  printf '%-22s %12s %8s  %s\n' "fuzz_$short" "$runs" "$size" "$result"
done
[ "$failed" -eq 0 ] || { echo "$failed of ${#shorts[@]} targets failed"; exit 1; }
