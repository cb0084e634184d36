#!/usr/bin/env bash
# Builds the whole tree (libraries, programs, tests, benchmarks) with Clang and its
# thread-safety analysis (-Wthread-safety) in a build directory of its own, and fails on
# any warning: our own code is built with -Werror, and the build log is checked for
# warnings from everything else. Then checks that the analysis refuses known misuse.
#
# Usage: bash scripts/check-thread-safety.sh [BUILD_DIR]   (default: build-thread-safety)
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and testing need, and Clang (the "analysis" group).
bash scripts/install-deps.sh build test analysis

for tool in clang clang++; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-thread-safety: $tool is not installed" >&2
    exit 1
  fi
done

build_dir=${1:-build-thread-safety}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPR_THREAD_SAFETY=ON -DPR_BUILD_BENCHMARKS=ON -DBUILD_TESTING=ON "${launcher[@]}" >/dev/null

log="$build_dir/thread-safety-build.log"
# A clean rebuild, so that warnings of files built earlier are seen again.
cmake --build "$build_dir" --target clean >/dev/null
if ! cmake --build "$build_dir" -j "$(nproc)" 2>&1 | tee "$log"; then
  echo "check-thread-safety: the Clang build failed (log: $log)" >&2
  exit 1
fi
if grep -q 'warning:' "$log"; then
  echo "check-thread-safety: the Clang build printed warnings:" >&2
  grep 'warning:' "$log" >&2
  exit 1
fi
# The analysis is really on: the misuse it must refuse is refused.
ctest --test-dir "$build_dir" -R '^thread_safety_refusals$' --output-on-failure
echo "check-thread-safety: clean"
