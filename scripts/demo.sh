#!/usr/bin/env bash
# The main job, end to end, in one command: installs what is missing, builds the channel
# plugin, the client, the PPD helper and the demo, and runs the demo. The demo starts a
# private CUPS scheduler, loads the plugin into a simulated host, lets a simulated agent
# open the channel (the plugin starts the client), learns the printers and prints two
# jobs; it exits 0 only when every step worked. Nothing of the machine's own CUPS set-up
# is touched. Fast when everything is built already.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" \
  --target print-redirection-demo prkrtplugin trevune-print-redir-client mardovex
exec "$build_dir/testing/print-redirection-demo"
