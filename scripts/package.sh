#!/usr/bin/env bash
# Builds the Debian package trevune-print-redirection_<version>-1_<arch>.deb: installs
# what building and packaging need, configures a tree of its own for the prefix /usr
# without tests (build-package/, BUILD_DIR overrides it), builds it and runs CPack. The
# package lands in dist/ (PACKAGE_DIR overrides it); nothing is installed into the
# machine. Install it with: sudo apt install ./dist/trevune-print-redirection_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build package
build_dir=${BUILD_DIR:-build-package}
out_dir=${PACKAGE_DIR:-dist}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# RelWithDebInfo (-O2): CPack strips the programs. (GCC 12 at -O3 reports a false
# -Wrestrict in base/file_util.cc.)
echo "package: configuring $build_dir (prefix /usr, no tests)"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
echo "package: building"
cmake --build "$build_dir" -j "$(nproc)"
echo "package: making the package"
mkdir -p "$out_dir"
rm -f "$out_dir"/trevune-print-redirection_*.deb
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >/dev/null
deb=$(ls "$out_dir"/trevune-print-redirection_*.deb)

# The host starts the client, and the client loads the plugin, from these paths.
listing=$(dpkg-deb -c "$deb")
for file in ./usr/lib/kelvora/trevune/quorilanePrinting/trevune-print-redir-client \
  ./usr/lib/kelvora/trevune/krtService/libprkrtplugin.so ./usr/bin/mardovex \
  ./etc/kelvora/config; do
  if ! grep -q " $file\$" <<<"$listing"; then
    echo "package: $file is missing from $deb" >&2
    exit 1
  fi
done
dpkg-deb -f "$deb"
echo "$listing"
echo "package: $deb"
