#!/usr/bin/env bash
# Installs what is missing, builds, starts the local testbed (the stand-in for the
# deployment's server) and runs the program against it. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${VENLOX_BUILD_DIR:-build}
state_dir=${VENLOX_TESTBED_DIR:-$PWD/.run/testbed}
mkdir -p "$state_dir"
"$build_dir/testbed/venlox-testbed" --state-dir "$state_dir" --port-file "$state_dir/ports.json" &
testbed_pid=$!
trap 'kill $testbed_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do [ -s "$state_dir/ports.json" ] && break; sleep 0.1; done
export VENLOX_DATA_DIR=${VENLOX_DATA_DIR:-$PWD/.run/data}
"$build_dir/desktop/venlox" "$@"
