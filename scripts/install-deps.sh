#!/usr/bin/env bash
# Installs the Debian packages this project needs, by group:
#   build     building the deliverables (client, plugin, mardovex): compiler, CMake,
#             Ninja and the libraries' development packages
#   test      running the tests, the benchmarks and the demo: GoogleTest/GMock, Google
#             Benchmark, valgrind, the CUPS scheduler and command-line clients (cups-daemon,
#             cups-client, cups-bsd, cups-core-drivers, cups-ppdc, cups-ipp-utils),
#             dbus-daemon, and what the package test needs (the package group)
#   package   making the Debian package (scripts/package.sh): dpkg-dev, file
#   analysis  clang, its sanitizer and fuzzer runtimes and llvm-symbolizer, for the
#             -Wthread-safety, sanitizer and fuzzing builds
# Without arguments: build and test, what `bash scripts/test.sh` and `bash scripts/demo.sh`
# need. Examples: `scripts/install-deps.sh build` (a build without tests),
# `scripts/install-deps.sh build package`.
#
# Idempotent: when every package is there it returns after one dpkg-query, without
# touching apt. Otherwise it says what it installs and lets apt show its progress.
set -euo pipefail

build=(g++ cmake ninja-build pkg-config libcups2-dev libprotobuf-dev protobuf-compiler
  zlib1g-dev uuid-dev)
package=(dpkg-dev file)
test=(googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind
  cups-daemon cups-client cups-bsd cups-core-drivers cups-ppdc cups-ipp-utils dbus-daemon
  "${package[@]}")
analysis=(clang libclang-rt-14-dev llvm)

usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
}

groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  groups=(build test)
fi
wanted=()
for group in "${groups[@]}"; do
  case "$group" in
    build) wanted+=("${build[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    analysis) wanted+=("${analysis[@]}") ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "install-deps: unknown group '$group'" >&2
      usage >&2
      exit 2
      ;;
  esac
done

# One query for all of them; a package dpkg has never heard of is missing too.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null |
  awk '$2 == "ii" { print $1 }' | sed 's/:.*//' || true)
missing=()
for p in "${wanted[@]}"; do
  if ! grep -qx -- "$p" <<<"$installed" && [[ ! " ${missing[*]} " == *" $p "* ]]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${#missing[@]} packages for ${groups[*]}: ${missing[*]}"
# A fresh machine has no package lists yet; otherwise try with the lists there are first.
if ! compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null; then
  echo "install-deps: [1/2] fetching the package lists (apt-get update)"
  "${sudo_cmd[@]}" apt-get update
  echo "install-deps: [2/2] installing (apt-get install)"
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
elif ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  echo "install-deps: the package lists look stale; fetching them again (apt-get update)"
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "install-deps: done"
