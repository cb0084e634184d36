#!/bin/bash
# Runs the print job benchmarks and prints a table of the figures against their goals.
# Usage: client/jobs/jobs_bench.sh [--session-only] [BUILD_DIR [COMPARE_BUILD_DIR]]
#   BUILD_DIR          default: build; its benchmarks run everything
#   COMPARE_BUILD_DIR  another build (e.g. of an older commit) whose plugin, client and
#                      mardovex go through the same session benchmark in the same run,
#                      alternating with BUILD_DIR's; only those three programs need to be
#                      built there
#   --session-only     only the whole-session rows
# Environment: SESSION_MIB (job size of the session rows, default 128), ROUNDS (alternated
# runs per build, default 5; the session rows are medians).
# Needs the built jobs_benchmark and job_session_benchmark, cupsd and lpr; uses about
# 3 GiB of temporary disk. On a shared machine run it under `nice`.
set -euo pipefail
session_only=false
if [[ ${1:-} == --session-only ]]; then
  session_only=true
  shift
fi
build=${1:-build}
compare=${2:-}
session_mib=${SESSION_MIB:-128}
rounds=${ROUNDS:-5}
bench="$build/client/jobs/jobs_benchmark"
session="$build/client/jobs/job_session_benchmark"
for program in "$bench" "$session"; do
  [[ -x $program ]] || { echo "no $program: build the jobs_benchmark and" \
    "job_session_benchmark targets first" >&2; exit 1; }
done

field() {  # field NAME LINE
  sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"
}

row() {  # row TEXT FIGURE GOAL
  printf '| %-66s | %-36s | %-22s |\n' "$1" "$2" "$3"
}

# --- whole sessions, one build or two alternating ---

programs() {  # programs BUILD_DIR: the three program paths the session benchmark takes
  local dir
  dir=$(cd "$1" && pwd)
  echo "$dir/plugin/libprkrtplugin.so" "$dir/client" "$dir/tools/mardovex"
}

declare -A results  # build index -> RESULT lines
builds=("$build")
[[ -n $compare ]] && builds+=("$compare")
for ((round = 0; round < rounds; ++round)); do
  order=(0 1)
  ((round % 2 == 1)) && order=(1 0)  # who goes first alternates too
  for index in "${order[@]}"; do
    ((index < ${#builds[@]})) || continue
    log=$(mktemp)
    # shellcheck disable=SC2046
    if ! out=$("$session" $(programs "${builds[$index]}") "$session_mib" 1 2>"$log"); then
      echo "job_session_benchmark failed for ${builds[$index]}:" >&2
      cat "$log" >&2
      rm -f "$log"
      exit 1
    fi
    rm -f "$log"
    results[$index]+=$(grep '^RESULT' <<<"$out")$'\n'
  done
done

median() {  # median INDEX KIND FIELD
  grep "kind=$2 " <<<"${results[$1]}" | sed -n "s/.*\b$3=\([^ ]*\).*/\1/p" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '| %-66s | %-36s | %-22s |\n' "benchmark" "figure" "goal"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..68})" "$(printf -- '-%.0s' {1..38})" \
  "$(printf -- '-%.0s' {1..24})"
for kind in raw compressed; do
  cpu=$(median 0 "$kind" cpu_ms_per_mib)
  if [[ -n $compare ]]; then
    old=$(median 1 "$kind" cpu_ms_per_mib)
    row "$session_mib MiB $kind job, client CPU ms per MiB: this / compare build" \
      "$cpu / $old = $(awk -v a="$cpu" -v b="$old" 'BEGIN { printf "%.2f", a / b }')" \
      "<= 0.5 of compare"
  else
    row "$session_mib MiB $kind job, client CPU ms per MiB" "$cpu" ""
  fi
  for index in "${!builds[@]}"; do
    name=this
    ((index == 1)) && name=compare
    row "$session_mib MiB $kind job, lpr -l / whole session path ($name build)" \
      "$(median "$index" "$kind" lpr_s) s / $(median "$index" "$kind" job_s) s, ratio $(
        median "$index" "$kind" ratio)" ">= 0.95"
  done
done
$session_only && exit 0

# --- the job processor alone ---

lpr=$("$bench" lpr 256 2>/dev/null | grep '^RESULT')
dec=$("$bench" decompress --benchmark_color=false 2>/dev/null | grep '^RESULT')
small=$("$bench" memory 16 2>/dev/null | grep '^RESULT')
large=$("$bench" memory 1024 2>/dev/null | grep '^RESULT')

small_kib=$(field peak_rss_kib "$small")
large_kib=$(field peak_rss_kib "$large")
growth=$(awk -v a="$small_kib" -v b="$large_kib" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }')

row "256 MiB raw job: lpr -l of the file / through JobProcessor" \
  "$(field direct_s "$lpr") s / $(field client_s "$lpr") s = $(field ratio "$lpr")" ">= 0.9"
row "32 MiB block: zlib uncompress / Decompress" \
  "$(field uncompress_ms "$dec") ms / $(field decompress_ms "$dec") ms = $(field ratio "$dec")" \
  ">= 0.95"
row "peak RSS while printing a 16 MiB job" "$small_kib KiB" ""
row "peak RSS while printing a 1 GiB job" "$large_kib KiB ($growth)" "same as 16 MiB job"
