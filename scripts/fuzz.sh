#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for SECONDS each (default 60) and prints, per
# target, the executions, the speed, the corpus size and the findings. Any finding (a
# crash, a sanitizer report, a leak, a timeout, running out of memory) fails the run; its
# input is kept under <build>/fuzz-findings/ to be turned into a regression test (a corpus
# file in fuzz/corpus/<target>/ and a unit test row).
#
# The targets are built with AddressSanitizer and UndefinedBehaviorSanitizer in the
# address build of scripts/sanitize.sh (build-asan/; BUILD_DIR overrides it). Each target
# starts from its committed seeds (fuzz/corpus/<target>/) plus what earlier runs found
# (<build>/fuzz-work/<target>/, never committed). Every run is also appended to
# <build>/fuzz-runs.tsv (date, target, seconds, executions, findings).
#
# Usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]
# Long runs belong at low priority: nice -n 15 bash scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
build_dir=${BUILD_DIR:-build-asan}

all_targets=()
for dir in fuzz/corpus/*/; do
  all_targets+=("$(basename "$dir")")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

BUILD_DIR=$build_dir bash scripts/sanitize.sh address --configure-only
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

findings_dir="$PWD/$build_dir/fuzz-findings"
ledger="$build_dir/fuzz-runs.tsv"
mkdir -p "$findings_dir"
[ -f "$ledger" ] || printf 'date\ttarget\tseconds\texecutions\tfindings\n' >"$ledger"
# Reports go to the run's log; leaks count as findings.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

rows=()
failed=0
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/$target"
  work="$build_dir/fuzz-work/$target"
  log="$build_dir/fuzz-work/$target.log"
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s"
  status=0
  # -timeout: an input that takes this long is a finding (a hang). The first directory
  # receives the new inputs; the committed seeds are only read.
  "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$findings_dir/$target-" \
    "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  corpus=$(find "$work" -type f | wc -l)
  findings=$(find "$findings_dir" -maxdepth 1 -name "$target-*" -newer "$binary" -type f | wc -l)
  if [ "$status" -ne 0 ] && [ "$findings" -eq 0 ]; then
    findings=1  # ended with an error but left no input: still a finding
  fi
  if [ "$findings" -ne 0 ]; then
    failed=1
    echo "fuzz: $target FOUND something (exit $status); log: $log" >&2
    grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' "$log" | head -n 20 >&2 || true
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$target" "$seconds" "${executions:-0}" \
    "$findings" >>"$ledger"
  rows+=("$(printf '%-22s %12s %10s %8s %9s' "$target" "${executions:-0}" "${speed:-0}" \
    "$corpus" "$findings")")
done

echo
printf '%-22s %12s %10s %8s %9s\n' target executions exec/s corpus findings
for row in "${rows[@]}"; do
  echo "$row"
done
echo
echo "recorded in $ledger, all runs so far:"
printf '%-22s %6s %9s %14s %9s\n' target runs seconds executions findings
awk -F'\t' 'NR > 1 { runs[$2]++; secs[$2] += $3; execs[$2] += $4; found[$2] += $5 }
  END { for (t in runs) printf "%-22s %6d %9d %14d %9d\n", t, runs[t], secs[t], execs[t], found[t] }' \
  "$ledger" | sort
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FINDINGS (inputs in $findings_dir)" >&2
  exit 1
fi
echo "fuzz: no findings (${seconds}s per target)"
