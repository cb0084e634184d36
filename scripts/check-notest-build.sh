#!/usr/bin/env bash
# Proves that a build without tests (-DBUILD_TESTING=OFF, a distribution's nocheck build)
# configures and builds the client, the plugin and mardovex with neither GoogleTest nor
# Google Benchmark: a fresh tree is configured with find_package() of GTest, GMock and
# benchmark made to fail (cmake/NoTestFrameworks.cmake), built, checked for any trace of
# the test frameworks, and installed into a temporary DESTDIR to check where the files go.
# For CI; needs no container. Build tree: build-notest/ (BUILD_DIR overrides it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
build_dir=${BUILD_DIR:-build-notest}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

rm -rf "$build_dir"
echo "check-notest-build: configuring $build_dir without tests"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_PROJECT_INCLUDE="$PWD/cmake/NoTestFrameworks.cmake" "${launcher[@]}" >/dev/null
echo "check-notest-build: building"
cmake --build "$build_dir" -j "$(nproc)"

fail() {
  echo "check-notest-build: FAILED: $*" >&2
  exit 1
}
if grep -qE '^(GTest|GMock|benchmark)_DIR|^GTEST_|^GMOCK_' "$build_dir/CMakeCache.txt"; then
  fail "the cache holds test framework entries"
fi
if ninja -C "$build_dir" -t commands | grep -qE 'gtest|gmock|libbenchmark|-lbenchmark'; then
  fail "a build command uses a test framework"
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build_dir" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
for file in lib/kelvora/trevune/quorilanePrinting/trevune-print-redir-client \
  lib/kelvora/trevune/krtService/libprkrtplugin.so bin/mardovex; do
  [ -f "$stage$prefix/$file" ] || fail "$prefix/$file was not installed"
done
[ -f "$stage/etc/kelvora/config" ] || [ "$prefix" != /usr ] || fail "/etc/kelvora/config was not installed"
"$stage$prefix/lib/kelvora/trevune/quorilanePrinting/trevune-print-redir-client" --version
"$stage$prefix/bin/mardovex" --version
echo "check-notest-build: OK (the deliverables and mardovex built and installed without GoogleTest or Google Benchmark)"
