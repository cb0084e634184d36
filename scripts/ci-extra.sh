#!/usr/bin/env bash
# The checks CI runs after the test suite (.ci/run), each in a build directory of its own:
#   notest        a build without tests needs neither GoogleTest nor Google Benchmark
#                 (scripts/check-notest-build.sh, build-notest/)
#   address       Clang with the thread-safety analysis (warnings fail), AddressSanitizer,
#                 UndefinedBehaviorSanitizer and leak checking: the whole suite
#                 (scripts/sanitize.sh address, build-asan/)
#   thread        ThreadSanitizer: the tests that run threads (scripts/sanitize.sh thread,
#                 build-tsan/)
#   fuzz          every fuzz target for FUZZ_SECONDS (default 20) each, from the address
#                 build (scripts/fuzz.sh)
# Every stage runs even when an earlier one failed; the run fails when any stage failed
# (a sanitizer report and a fuzz finding are failures). The stage durations are printed
# as a table at the end: wall time, and the processor time the stage's processes used
# (user + system), which does not depend on what else the machine runs.
#
# Usage: bash scripts/ci-extra.sh [STAGE...]   (default: all four, in this order)
set -uo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${FUZZ_SECONDS:-20}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(notest address thread fuzz)

run_stage() {
  case $1 in
    notest) bash scripts/check-notest-build.sh ;;
    address) bash scripts/sanitize.sh address ;;
    thread) bash scripts/sanitize.sh thread ;;
    fuzz) bash scripts/fuzz.sh "$fuzz_seconds" ;;
    *) echo "ci-extra: unknown stage $1" >&2; return 2 ;;
  esac
}

# Installed once here, so that the stages' own checks are quick no-ops.
bash scripts/install-deps.sh build test analysis || exit 1

# Sets cpu_now to the user + system seconds of all finished child processes so far.
# (`times` must run in this shell, not in a command substitution.)
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  cpu_now=$(tail -n 1 "$times_file" | awk 'function sec(t,  m) {
      m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t
    } { printf "%d\n", sec($1) + sec($2) }')
}
fmt() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

rows=()
failed=0
total_start=$(date +%s)
for stage in "${stages[@]}"; do
  echo "==== ci-extra: $stage"
  start=$(date +%s)
  children_cpu
  cpu_start=$cpu_now
  if run_stage "$stage"; then
    result=ok
  else
    result=FAILED
    failed=1
  fi
  elapsed=$(($(date +%s) - start))
  children_cpu
  cpu=$((cpu_now - cpu_start))
  rows+=("$(printf '%-8s %-7s %9s %9s' "$stage" "$result" "$(fmt "$elapsed")" "$(fmt "$cpu")")")
done
total=$(($(date +%s) - total_start))

echo
echo "ci-extra: stage durations (cpu: user + system time of the stage's processes)"
printf '%-8s %-7s %9s %9s\n' stage result wall cpu
for row in "${rows[@]}"; do
  echo "$row"
done
children_cpu
printf '%-8s %-7s %9s %9s\n' total "" "$(fmt "$total")" "$(fmt "$cpu_now")"
exit "$failed"
