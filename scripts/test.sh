#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Extra arguments go to ctest (for example: scripts/test.sh -R crypto).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${VENLOX_BUILD_DIR:-build}
cores=${VENLOX_JOBS:-$(nproc)}
# Most checks spend much of their time waiting on their servers, timers and child processes,
# not on a core: at one check a core, a two-core run used about half the core time it had.
# So ctest runs two checks a core. The call checks keep most of two cores busy each, in real
# time (a starved call plays silence): they take one of the "media" slots declared below, one
# for every four cores, so calls hold at most half the machine and the other checks and a
# build beside the run share the rest. (One for every two cores let four calls fill an
# eight-core machine beside a build; a call then went silent for a minute.)
# Checks that mostly wait on time-outs take a "waits" slot, one per core (the list and why:
# cmake/waiting_tests/CMakeLists.txt), and ctest runs two more jobs than two a core: at four
# jobs a two-core run still left its cores idle over a quarter of the time (71% busy, the
# test phase 737 s), at six they were 92% busy (607 s). On a larger machine two more are
# hardly felt.
jobs=$((cores * 2 + (cores < 2 ? cores : 2)))
# Tests that need a desktop session (Secret Service, X display) start their own
# through dbus-run-session and Xvfb; everything else runs as it is.
cd "$build_dir"
printf '{"version":{"major":1,"minor":0},"local":[{"media":[{"id":"calls","slots":%d}],"waits":[{"id":"timers","slots":%d}]}]}\n' \
  $(((cores + 3) / 4)) "$cores" >test-resources.json
# The tests run with the scheduling a desktop user has. As root (CI, containers) the media
# library's audio and task threads and the private sound servers take real-time priority; on a
# small machine a few of them catching up after a stall then starve every other process of the
# run until its checks time out. Without CAP_SYS_NICE and with no real-time allowance they run
# as ordinary threads.
ulimit -r 0 2>/dev/null || true
ordinary_scheduling=()
if [ "$(id -u)" = 0 ]; then
  ordinary_scheduling=(setpriv --bounding-set -sys_nice --inh-caps -sys_nice --)
  # A container may not let root change its bounding set: then the tests run as they are.
  "${ordinary_scheduling[@]}" true 2>/dev/null || ordinary_scheduling=()
fi
"${ordinary_scheduling[@]}" ctest --output-on-failure -j "$jobs" --resource-spec-file "$PWD/test-resources.json" "$@"
