#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent: when every
# package is already there it returns without touching apt.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcups2-dev libprotobuf-dev protobuf-compiler zlib1g-dev uuid-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind
  cups-daemon cups-client cups-bsd cups-core-drivers cups-ppdc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
