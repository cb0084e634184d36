#!/bin/bash
# Runs the print job benchmarks once and prints a table of the figures against their
# goals. Usage: client/jobs/jobs_bench.sh [BUILD_DIR]   (default: build)
# Needs the built jobs_benchmark, cupsd and lpr; uses about 3 GiB of temporary disk.
set -euo pipefail
build=${1:-build}
bench="$build/client/jobs/jobs_benchmark"
[[ -x $bench ]] || { echo "no $bench: build the jobs_benchmark target first" >&2; exit 1; }

field() {  # field NAME LINE
  sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"
}

lpr=$("$bench" lpr 256 2>/dev/null | grep '^RESULT')
dec=$("$bench" decompress --benchmark_color=false 2>/dev/null | grep '^RESULT')
small=$("$bench" memory 16 2>/dev/null | grep '^RESULT')
large=$("$bench" memory 1024 2>/dev/null | grep '^RESULT')

small_kib=$(field peak_rss_kib "$small")
large_kib=$(field peak_rss_kib "$large")
growth=$(awk -v a="$small_kib" -v b="$large_kib" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }')

printf '| %-58s | %-34s | %-22s |\n' "benchmark (one run each)" "figure" "goal"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..60})" "$(printf -- '-%.0s' {1..36})" \
  "$(printf -- '-%.0s' {1..24})"
printf '| %-58s | %-34s | %-22s |\n' \
  "256 MiB raw job: lpr -l of the file / through JobProcessor" \
  "$(field direct_s "$lpr") s / $(field client_s "$lpr") s = $(field ratio "$lpr")" ">= 0.9"
printf '| %-58s | %-34s | %-22s |\n' \
  "32 MiB block: zlib uncompress / Decompress" \
  "$(field uncompress_ms "$dec") ms / $(field decompress_ms "$dec") ms = $(field ratio "$dec")" \
  ">= 0.95"
printf '| %-58s | %-34s | %-22s |\n' "peak RSS while printing a 16 MiB job" "$small_kib KiB" ""
printf '| %-58s | %-34s | %-22s |\n' "peak RSS while printing a 1 GiB job" \
  "$large_kib KiB ($growth)" "same as 16 MiB job"
