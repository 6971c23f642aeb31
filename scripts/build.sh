#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (Ninja, ccache when present), or only the
# targets named: scripts/build.sh venlox venlox-invoke.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VENLOX_BUILD_DIR:-build}
# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# This is the test command's tree: its programs read the test switches (the crash points, the
# link-preview test site) that the checks need. VENLOX_TEST_HOOKS=OFF builds one without them,
# as scripts/run.sh does for the program a user runs; a tree is reconfigured only when it was
# configured the other way.
hooks=${VENLOX_TEST_HOOKS:-ON}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VENLOX_BUILD_TYPE:-RelWithDebInfo}" -DVENLOX_TEST_HOOKS="$hooks"
elif ! grep -qx "VENLOX_TEST_HOOKS:BOOL=$hooks" "$build_dir/CMakeCache.txt"; then
  cmake -S . -B "$build_dir" -DVENLOX_TEST_HOOKS="$hooks" >/dev/null
fi
# VENLOX_SANITIZE_CORE=ON|OFF switches the sanitized run of the core and desktop tests.
if [ -n "${VENLOX_SANITIZE_CORE:-}" ]; then
  cmake -S . -B "$build_dir" -DVENLOX_SANITIZE_CORE="$VENLOX_SANITIZE_CORE" >/dev/null
fi
# One job per core, and no more than the memory available at the start holds: a compile of the
# largest units takes nearly 3 GB (GCC sweeps its heap only past a gigabyte,
# cmake/project_defaults.cmake), and on a machine with too few gigabytes for its cores one job
# per core ran out of memory, taking the tests running beside it along.
default_jobs() {
  local cores available_kib by_memory
  cores=$(nproc)
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
  [ -n "$available_kib" ] || { echo "$cores"; return; }
  by_memory=$((available_kib / (3 * 1024 * 1024)))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $((cores < by_memory ? cores : by_memory))
}
jobs=${VENLOX_JOBS:-$(default_jobs)}
# The sanitized build is a project of its own that the main build drives; the same limit
# holds inside it.
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
# Targets named on the command line are built alone (with what they need), else everything.
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
