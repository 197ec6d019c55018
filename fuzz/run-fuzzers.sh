#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, all at once, and fails on any
# finding (crash, sanitizer report, leak, time-out, memory limit).
#   fuzz/run-fuzzers.sh <fuzz build folder> <seconds per target>
# Seeds are written afresh into <build>/seeds; the inputs a run adds stay in <build>/corpus, so
# later runs go on from there; findings land in <build>/findings. The inputs kept under
# tests/fuzzregress/<target>/ are seeds too.
set -uo pipefail
build=${1:?fuzz build folder}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
regress="$here/../tests/fuzzregress"

"$build/fuzz/make_fuzz_seeds" "$build/seeds" || exit 1
mkdir -p "$build/corpus" "$build/findings" "$build/logs"

declare -A pids
while read -r target; do
  [ -n "$target" ] || continue
  mkdir -p "$build/corpus/$target"
  extra=()
  [ -d "$regress/$target" ] && extra+=("$regress/$target")
  # -timeout: one input running longer than this is a hang. -rss_limit_mb also caps a single
  # allocation, so a parser that trusts a length from its input is a finding.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$build/corpus/$target" "$build/seeds/$target" "${extra[@]}" >"$build/logs/$target.log" 2>&1 &
  pids[$target]=$!
done <"$build/fuzzers.txt"

failed=0
for target in "${!pids[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$')
    echo "fuzz: $target clean (${runs:-?} inputs in ${seconds} s)"
  else
    failed=1
    echo "fuzz: $target FOUND A FAULT; log tail ($build/logs/$target.log):"
    tail -n 60 "$build/logs/$target.log"
  fi
done
if [ $failed -ne 0 ]; then
  echo "fuzz: findings are in $build/findings; replay one with $build/fuzz/<target> <file>."
  echo "fuzz: once fixed, keep the input as tests/fuzzregress/<target>/<what it broke> (make test replays it)."
  exit 1
fi
