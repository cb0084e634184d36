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
# as a table at the end.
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

rows=()
failed=0
total_start=$(date +%s)
for stage in "${stages[@]}"; do
  echo "==== ci-extra: $stage"
  start=$(date +%s)
  if run_stage "$stage"; then
    result=ok
  else
    result=FAILED
    failed=1
  fi
  elapsed=$(($(date +%s) - start))
  rows+=("$(printf '%-8s %-7s %4dm%02ds' "$stage" "$result" $((elapsed / 60)) $((elapsed % 60)))")
done
total=$(($(date +%s) - total_start))

echo
echo "ci-extra: stage durations"
printf '%-8s %-7s %8s\n' stage result time
for row in "${rows[@]}"; do
  echo "$row"
done
printf '%-8s %-7s %4dm%02ds\n' total "" $((total / 60)) $((total % 60))
exit "$failed"
