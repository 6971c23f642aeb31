# What the window checks share: bob's window started under the check's Xvfb display and
# unlocked with his PIN. Sourced beside tools/tests/testbed_session.sh, whose helpers the
# functions call.
# need_tools <tool...>: the check skips (status 77) when one of them is missing here.
need_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || { echo "SKIP: no $tool here"; exit 77; }; done
}
# start_xvfb [<width>x<height>]: a virtual screen (1280x800 unless given) on a free display;
# sets display and xvfb_pid.
start_xvfb() {
  local size=${1:-1280x800}
  display=
  local n
  for n in $(seq 90 190); do
    if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=:$n; break; fi
  done
  Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
}
# open_unlocked_window <log path without extension> <start route> <home> [VAR=value...]
# sets window_pid; the window's stdout and stderr go to <log>.out and <log>.err. The window
# is bob's unless window_data names another data folder (whose user's PIN is 1234 too).
open_unlocked_window() {
  local log=$1 route=$2 home=$3
  shift 3
  env DISPLAY="$display" VENLOX_DATA_DIR="${window_data:-$bob_data}" XDG_RUNTIME_DIR="$work/run" HOME="$home" \
    VENLOX_START_ROUTE="$route" VENLOX_SHELL_TRACE=1 "$@" \
    dbus-run-session -- "$venlox" >"$log.out" 2>"$log.err" &
  window_pid=$!
  check "the window shows the PIN entry" wait_for_line 40 'pin-entry\|\[bridge\] get_session -> 200' "$log.err"
  sleep 3
  DISPLAY=$display xdotool type --delay 120 1234
  check "the window unlocks" wait_for_line 30 '\[bridge\] unlock -> 200' "$log.err"
}
# visible_window_named <title>: prints the id of the shown window of that exact title once
# there is one, within 30 s; fails without one.
visible_window_named() {
  local id=
  for _ in $(seq 1 300); do
    id=$(DISPLAY=$display xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
# The two windows' logs (alice's and bob's), kept beside the screenshots in <shots>/logs.
keep_logs() { mkdir -p "$shots/logs" && cp "$work"/alice.out "$work"/alice.err "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; }
# The steps of a check with page scripts in its windows: a screenshot of the display into the
# shots folder, and waiting for a window's "[check] ..." line (its logs are $work/<window>.out
# and .err); step records the wait as a check and may take a screenshot after it.
shot() { xwd -root -silent -display "$display" -out "$work/$1.xwd" && convert "$work/$1.xwd" "$shots/$1.png"; }
logged() { cat "$work/$1.out" "$work/$1.err" 2>/dev/null | grep -q -- "$2"; }
saw_step() {  # saw_step <seconds> <window> <step text>
  local n
  for n in $(seq 1 $(($1 * 10))); do logged "$2" "\[check\] $3" && return 0; sleep 0.1; done
  return 1
}
step() {  # step <seconds> <window> <step text> [<shot name>]
  check "$2: $3" saw_step "$1" "$2" "$3"
  [ -n "${4:-}" ] && shot "$4"
}
# The start of every page script: its "[check]" log, waiting for a condition, the page text.
page_script_helpers() {
  cat <<'JS'
const log = (m) => console.log('[check] ' + m);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function until(what, fn, seconds = 60) {
  for (let i = 0; i < seconds * 10; i++) {
    const v = fn();
    if (v) return v;
    await sleep(100);
  }
  log('timed out: ' + what);
  throw new Error(what);
}
const all = (sel) => [...document.querySelectorAll(sel)];
const text = () => document.body.innerText;
JS
}
