#!/usr/bin/env bash
# The run command itself, as a user starts it: scripts/run.sh under a private Xvfb and session bus,
# with its testbed folder and the program's data in a scratch folder and its tree in <run tree>.
# The first start brings the tree up to date (only the programs it starts) and must reach its
# first window; a second start of the same, unchanged tree must build nothing (no CMake run, no
# GLOB mismatch, "no work to do") and reach its window too. While that run lives, another
# scripts/run.sh on the same testbed folder refuses and names the second window's command, and
# that command (scripts/run_second_window.sh) opens a second window with a data folder of its
# own. Every process started here is gone at the end.
# With a screenshots folder, the first window and the two windows are photographed there.
#   scripts/run_command_test.sh <run tree> [<screenshots folder>]
set -uo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
run_tree=$1
shots=${2:-}
source "$tree/tools/tests/stop_jobs.sh"
for tool in Xvfb xdotool dbus-run-session setsid; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
failures=0
check() {  # check <description> <command...>; fails as its step does, so a step can stop the rest
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); return 1; fi
}
groups=()
xvfb_pid=
# Ends a started session (its whole process group) and waits, with a deadline, until none of it is left.
group_left() { pgrep -g "$1" >/dev/null; }
end_group() {
  # A group with nothing left is not signalled: its id may name another process's group by now.
  pgrep -g "$1" >/dev/null || return 0
  kill -TERM -- "-$1" 2>/dev/null
  within 20 bash -c '! pgrep -g "$1" >/dev/null' _ "$1" || kill -KILL -- "-$1" 2>/dev/null
  within 10 bash -c '! pgrep -g "$1" >/dev/null' _ "$1"
}
cleanup() {
  local g
  for g in "${groups[@]}"; do end_group "$g"; done
  stop_jobs "$xvfb_pid" && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free one and names it. It keeps serving when its last
# client leaves (-noreset), so the second start does not meet a display being reset.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
within 20 test -s "$work/display" || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime VENLOX_RUN_BUILD_DIR=$run_tree VENLOX_TESTBED_DIR=$work/testbed
export VENLOX_JOBS=${VENLOX_JOBS:-2}
# A window (or the screen) holds more than a blank window's few colours: a page has been drawn.
drawn() {
  local target=(-root)
  [ -n "${1:-}" ] && target=(-id "$1")
  test "$( { xwd -silent "${target[@]}" | convert xwd:- -format %k info:; } 2>/dev/null || echo 0)" -gt 200
}
# shot <name> [<window>]: the screen, once that window (else the screen) has drawn, as <name>.png
# in the screenshots folder (when given).
shot() {
  [ -n "$shots" ] && command -v xwd >/dev/null && command -v convert >/dev/null || return 0
  mkdir -p "$shots"
  within 60 drawn "${2:-}"
  xwd -root -silent | convert xwd:- "$shots/$1.png"
}
windows_shown() { test "$(xdotool search --onlyvisible --name . 2>/dev/null | wc -l)" -ge "$1"; }
# start <log> <command...>: a session of its own (so that it ends whole), its output in <log>;
# sets started.
start() {
  local log=$1; shift
  setsid dbus-run-session -- "$@" >"$log" 2>&1 &
  started=$!
  groups+=("$started")
}
# A start of the run, up to its first window (the first start may build for a long while).
run_to_window() {  # run_to_window <log> <seconds>
  start "$1" env VENLOX_DATA_DIR="$work/data" bash "$tree/scripts/run.sh"
  run_group=$started
  within "$2" bash -c 'test "$(xdotool search --onlyvisible --name . 2>/dev/null | wc -l)" -ge 1 || ! kill -0 "$1" 2>/dev/null' _ "$run_group"
  windows_shown 1
}

# What the display was doing when a start found none: whether our Xvfb still runs and answers.
display_state() {
  echo "--- Xvfb (pid $xvfb_pid) $(kill -0 "$xvfb_pid" 2>/dev/null && echo runs || echo "is gone"), display $DISPLAY" \
    "$(xdotool getdisplaygeometry >/dev/null 2>&1 && echo answers || echo "does not answer")"
}
check "the first start reaches its window" run_to_window "$work/first.log" 1500 || { tail -n 40 "$work/first.log"; display_state; exit 1; }
shot first-window
end_group "$run_group"
check "the first run ends whole" bash -c '! pgrep -g "$1" >/dev/null' _ "$run_group"
check "and its window is gone" within 20 bash -c '! test "$(xdotool search --onlyvisible --name . 2>/dev/null | wc -l)" -ge 1'

check "the second start reaches its window" run_to_window "$work/second.log" 300 || tail -n 40 "$work/second.log"
build_lines=$(grep -E 'ninja|Re-running CMake|GLOB mismatch|Building|Linking|Configuring' "$work/second.log")
check "the second start builds nothing ($(tr '\n' ' ' <<<"$build_lines"))" \
  bash -c 'grep -q "ninja: no work to do" <<<"$1" && ! grep -qE "Re-running CMake|GLOB mismatch|Building|Linking|Configuring" <<<"$1"' _ "$build_lines"

# Another run on the same testbed folder would start a second testbed over the first one's world.
start "$work/third.log" env VENLOX_DATA_DIR="$work/data-other" bash "$tree/scripts/run.sh"
third=$started
check "another run on the same testbed folder stops" within 120 bash -c '! kill -0 "$1" 2>/dev/null' _ "$third"
check "and names the second window's command ($(tail -n 1 "$work/third.log"))" \
  grep -q 'a run is already using the testbed in .*start scripts/run_second_window.sh' "$work/third.log"
check "the run's testbed still answers on its port" \
  curl -sf --cacert "$work/testbed/cert.pem" -o /dev/null \
    "https://127.0.0.1:$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$work/testbed/ports.json")/v1/health"

start "$work/window2.log" env VENLOX_DATA_DIR="$work/data-2" bash "$tree/scripts/run_second_window.sh"
check "the second window's command opens a second window" within 120 windows_shown 2
check "with a data folder of its own, joined to the run's testbed" within 60 bash -c 'ls "$1"/servers | grep -q "^https_127.0.0.1_"' _ "$work/data-2"
second=$(xdotool search --onlyvisible --pid "$(pgrep -g "$started" -x venlox | head -1)" 2>/dev/null | tail -1)
[ -n "$second" ] && xdotool windowmove "$second" 630 0
shot two-windows "$second"
# A bot's App started on the run's bot host, as "Add a bot" asks, answers the code to type there.
bot_said=$(bash "$tree/scripts/run_bot.sh" 2>&1)
check "the bot command starts the Discord bridge App on the run's bot host and prints its code ($bot_said)" \
  grep -qE '^  [0-9A-HJKMNP-TV-Z]{8}$' <<<"$bot_said"
check "an App the run does not have is refused by name" \
  bash -c 'bash "$1/scripts/run_bot.sh" no-such-app 2>&1 | grep -q "no App named no-such-app"' _ "$tree"
end_group "$started"
end_group "$run_group"
for g in "${groups[@]}"; do check "no process of session $g is left" bash -c '! pgrep -g "$1" >/dev/null' _ "$g"; done
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
