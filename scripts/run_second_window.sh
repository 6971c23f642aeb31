#!/usr/bin/env bash
# Opens another window, with an account of its own, against the testbed a running scripts/run.sh
# started: its data in .run/data-<name> (default .run/data-2; $VENLOX_DATA_DIR names another), so
# it signs up or in apart from the first window. It starts no testbed and builds nothing; without a running run it says so
# and stops. Ctrl-C closes this window only.
#
#   scripts/run_second_window.sh [<name>] [<program options>...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=2
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  name=$1
  shift
fi
[[ $name =~ ^[A-Za-z0-9_-]+$ ]] || { echo "run: a window's name is letters, digits, '-' and '_' ($name)" >&2; exit 2; }
build_dir=${VENLOX_RUN_BUILD_DIR:-build-run}
state_dir=${VENLOX_TESTBED_DIR:-$PWD/.run/testbed}
# The run holds this lock while its testbed lives (scripts/run.sh).
if [ ! -f "$state_dir/run.lock" ] || flock -n "$state_dir/run.lock" true; then
  echo "run: no run is using the testbed in $state_dir; start scripts/run.sh first" >&2
  exit 1
fi
[ -s "$state_dir/window-env.sh" ] && [ -x "$build_dir/desktop/venlox" ] ||
  { echo "run: the run in $state_dir has not opened its window yet; try again once it has" >&2; exit 1; }
source "$state_dir/window-env.sh"
# The environment above names no data folder: the first window's is its own.
export VENLOX_DATA_DIR=${VENLOX_DATA_DIR:-$PWD/.run/data-$name}
mkdir -p "$VENLOX_DATA_DIR"
source scripts/run_join.sh
join_run_testbed "$build_dir" "$state_dir/ports.json"
# The run's installed file, as the first window starts it: once a newer release is offered, this
# window installs it at its start (over the file both windows share) and restarts into it.
source scripts/run_image.sh
image=$(run_image_path "$state_dir")
[ -x "$image" ] || { echo "run: the run in $state_dir has not placed its program yet; try again once it has" >&2; exit 1; }
status=0
start_run_image "$image" "$@" || status=$?
wait_for_restarted_window "$image" "$VENLOX_DATA_DIR"
exit $status
