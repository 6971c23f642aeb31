#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Extra arguments go to ctest (for example: scripts/test.sh -R crypto).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${VENLOX_BUILD_DIR:-build}
jobs=${VENLOX_JOBS:-$(nproc)}
# Tests that need a desktop session (Secret Service, X display) start their own
# through dbus-run-session and Xvfb; everything else runs as it is.
cd "$build_dir"
ctest --output-on-failure -j "$jobs" "$@"
