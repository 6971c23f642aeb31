#!/usr/bin/env bash
# The interface's unit tests (vitest) in a process group of their own, ended whole with this
# script. vitest runs its suites in worker processes that leave their stopping to the main
# process: interrupted together with it (Ctrl+C reaches a whole process group), the main
# process could go first and leave its workers running, some gigabytes each. Here an
# interrupt or a stop reaches this script alone, which ends the group (main and workers) and
# waits for it; whatever of the group outlives a finished run is ended too.
# Usage: web_unit_tests.sh <web folder> [vitest arguments...]
set -uo pipefail
cd "$1" || exit 1
shift
set -m  # the background job below gets a process group of its own
node node_modules/vitest/vitest.mjs run "$@" &
group=$!
stopped=
stop_group() {
  stopped=$1
  kill -TERM -- "-$group" 2>/dev/null
}
trap 'stop_group 130' INT
trap 'stop_group 143' TERM HUP
wait "$group"
status=$?
# A signal ends the wait early: the group gets ten seconds to end on its own, then what is
# left of it (after a finished run as well) is killed.
if [ -n "$stopped" ]; then
  for _ in $(seq 100); do
    kill -0 -- "-$group" 2>/dev/null || break
    sleep 0.1
  done
fi
# The group outlives its first process only while a member runs, so its number is not reused.
kill -0 -- "-$group" 2>/dev/null && kill -KILL -- "-$group" 2>/dev/null
exit "${stopped:-$status}"
