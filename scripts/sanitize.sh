#!/usr/bin/env bash
# Builds the tree with Clang and a sanitizer, in a build directory of its own, and runs the
# tests under it. Any sanitizer report fails, in the test process or in any process the
# tests start (the client, mardovex, the fuzz targets): reports are also written to files
# under <build>/sanitizer-reports/, and any file there fails the run.
#
#   address  AddressSanitizer + UndefinedBehaviorSanitizer (-fno-sanitize-recover=all),
#            leak checking on, the whole CTest suite; build-asan/. The same build carries
#            Clang's thread-safety analysis (-Wthread-safety; any warning fails, as in
#            scripts/check-thread-safety.sh) and libFuzzer's coverage instrumentation, so
#            the fuzz targets (scripts/fuzz.sh) come from it too.
#   thread   ThreadSanitizer, the tests whose code runs threads (work pool, stream pool,
#            job processor, printer monitor and assistant, file monitor, transport, plugin
#            bridge, log, locks and threads of base and the plugin runtime); build-tsan/.
#
# Usage: bash scripts/sanitize.sh address|thread [--configure-only|--build-only] [ctest args]
# BUILD_DIR overrides the build directory; JOBS the parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
shift || true
step=all
case ${1:-} in
  --configure-only) step=configure; shift ;;
  --build-only) step=build; shift ;;
esac

# The thread mode's tests: everything in them runs threads of ours.
tsan_tests=(
  base_mutex_test base_mxuser_test base_vthread_test
  prruntime_test prrpc_test
  prlog_test
  work_thread_pool_test
  job_processor_test decompression_budget_test announced_printers_test
  printer_monitor_test printer_assistant_test file_monitor_test
  serial_task_queue_test
  send_pdu_test transport_manager_test transport_manager_plugin_test
  transport_instance_dispatch_test pipe_client_test pipe_server_test socket_transport_test
  frame_relay_test
  transport_rpc_plugin_test
  plugin_bridge_stack_test
)

case $mode in
  address)
    build_dir=${BUILD_DIR:-build-asan}
    cmake_args=(-DPR_SANITIZE=address,undefined -DPR_FUZZ=ON -DPR_THREAD_SAFETY=ON)
    ;;
  thread)
    build_dir=${BUILD_DIR:-build-tsan}
    cmake_args=(-DPR_SANITIZE=thread -DPR_BUILD_BENCHMARKS=OFF)
    ;;
  *)
    echo "usage: bash scripts/sanitize.sh address|thread [--configure-only|--build-only] [ctest args]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh build test analysis >/dev/null
for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "sanitize: $tool is not installed" >&2; exit 1; }
done

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 and line tables only: what the sanitizers need for useful reports, and much
# quicker to build than -O2 -g.
flags="-O1 -gline-tables-only -DNDEBUG"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  "${cmake_args[@]}" "${launcher[@]}" >/dev/null
[ "$step" = configure ] && exit 0

log="$build_dir/sanitize-build.log"
targets=()
if [ "$mode" = thread ]; then
  # Only what the chosen tests need (and what they start: the client and the plugin).
  targets=(--target "${tsan_tests[@]}" trevune-print-redir-client prkrtplugin)
fi
if ! cmake --build "$build_dir" -j "$jobs" "${targets[@]}" 2>&1 | tee "$log"; then
  echo "sanitize: the $mode build failed (log: $log)" >&2
  exit 1
fi
if [ "$mode" = address ] && grep -q 'warning:' "$log"; then
  echo "sanitize: the build printed warnings (thread-safety analysis or other):" >&2
  grep 'warning:' "$log" >&2
  exit 1
fi
[ "$step" = build ] && exit 0

reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: the first report ends the process. log_path: every report also lands in a
# file, so that one in a child whose exit status a test does not look at still counts.
# verify_asan_link_order=0: a test preloads a small library of its own into the client.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=1:verify_asan_link_order=0:log_path=$reports/asan"
export LSAN_OPTIONS="report_objects=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

# The memcheck tests run a test binary under valgrind, which cannot run a sanitized one;
# they run in the ordinary suite.
ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$jobs" -LE memcheck)
if [ "$mode" = thread ]; then
  regex=$(IFS='|'; echo "${tsan_tests[*]}")
  # CTest names GoogleTest cases by suite, not by binary: select them by the binary that
  # runs them (the command of each test names it).
  names=$(ctest --test-dir "$build_dir" --show-only=json-v1 |
    python3 -c '
import json, re, sys
wanted = set(sys.argv[1].split("|"))
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or [""]
    if command[0].rsplit("/", 1)[-1] in wanted:
        print(re.escape(test["name"]))
' "$regex")
  if [ -z "$names" ]; then
    echo "sanitize: no tests found for the thread mode" >&2
    exit 1
  fi
  ctest_args+=(-R "^($(echo "$names" | paste -sd'|'))\$")
fi

# A test that fails without a report (a timing assumption under the sanitizers' slowdown)
# gets two more tries; a sanitizer report fails the run whatever a retry does, as it is
# in the reports directory.
status=0
ctest "${ctest_args[@]}" --repeat until-pass:3 "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: sanitizer reports were written:" >&2
  for file in "$reports"/*; do
    echo "==== $file" >&2
    cat "$file" >&2
  done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: $mode FAILED" >&2
  exit "$status"
fi
echo "sanitize: $mode clean"
