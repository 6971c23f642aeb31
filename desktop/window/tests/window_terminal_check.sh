#!/usr/bin/env bash
# The in-app terminal in the real window under Xvfb, in both skins: the switch on "/security"
# turns it on, Ctrl+` shows the pane running the login shell, what is typed there runs, the
# log names the renderer, leaving the pane and coming back keeps the same shell, and with the
# switch off the pane shows the red refusal. Screenshots of each step go to <shots dir>.
# Usage: window_terminal_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session
start_testbed
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"

key() { DISPLAY=$display xdotool key --clearmodifiers "$@"; }
typed() { DISPLAY=$display xdotool type --delay 40 "$1"; key Return; }
lines_in() { [ "$(wc -l <"$1" 2>/dev/null || echo 0)" -ge "$2" ]; }
opens_answered() { grep -c "\[bridge\] terminal_open -> $2" "$work/$1.err"; }
# red_in_window: the window shows red text (the pane's refusal is written in red, nothing else
# on these pages is): at least 200 strongly red pixels.
red_in_window() {
  local id
  id=$(shown_window_of "$window_pid") || return 1
  xwd -silent -display "$display" -id "$id" | convert xwd:- -depth 8 rgb:- | python3 -c '
import sys
b = sys.stdin.buffer.read()
red = sum(1 for i in range(0, len(b) - 2, 3) if b[i] > 150 and b[i + 1] < 100 and b[i + 2] < 100)
sys.exit(0 if red >= 200 else 1)'
}

# run_window <name> <skin> <on|off>: one program run with the skin chosen and the switch
# turned on or off by the page, then the pane opened with Ctrl+`.
run_window() {
  local name=$1 skin=$2 mode=$3 home=$work/home-$1
  mkdir -p "$home"
  batch_as "$bob_data" "$bob" "save_preferences {\"userId\":\"$bob\",\"preferencesJson\":\"{\\\"skin\\\":\\\"$skin\\\"}\"}" >/dev/null
  { page_script_helpers; cat <<JS
(async () => {
  (await until('the Security page in the sidebar', () => document.querySelector('a[href="/security"]'), 120)).click();
  const box = await until('the terminal switch', () => document.querySelector('[data-testid="terminal-switch"] input'));
  const wanted = '$mode' === 'on';
  // The switch takes clicks once the program has said how it stands.
  await until('the switch known', () => !box.disabled);
  if (box.checked !== wanted) box.click();
  await until('the switch set', () => box.checked === wanted);
  document.querySelector('[data-section="terminal"]').scrollIntoView();
  log('switch $mode');
})();
// The pane's comings and goings, numbered, for the shell to type or photograph only once they
// have happened: each time the pane is shown or hidden, and each time its input has the focus.
let shown = false, shows = 0, hides = 0, focuses = 0;
const paneShown = () => { const pane = document.querySelector('.xterm'); return !!pane && pane.offsetParent !== null; };
setInterval(() => {
  if (paneShown() === shown) return;
  shown = !shown;
  log(shown ? 'the pane is shown ' + ++shows : 'the pane is hidden ' + ++hides);
}, 100);
document.addEventListener('focusin', (e) => {
  if (e.target instanceof Element && e.target.classList.contains('xterm-helper-textarea')) log('the pane has the focus ' + ++focuses);
}, true);
JS
  } >"$work/$name.js"
  open_unlocked_window "$work/$name" / "$home" VENLOX_DEV_SCRIPT="$work/$name.js"
  step 120 "$name" "switch $mode"
  check "$name: the switch reached the program" within 20 grep -q '\[bridge\] \(set\|get\)_terminal_enabled -> 200' "$work/$name.err"
  still_shot "$name-security"
  key ctrl+grave
  if [ "$mode" = on ]; then
    check "$name: the pane's shell starts" within 30 grep -q '\[bridge\] terminal_open -> 200' "$work/$name.err"
    check "$name: the log names the renderer" within 10 logged "$name" '\[terminal\] renderer: '
    cat "$work/$name.out" "$work/$name.err" | grep -o '\[terminal\] renderer: [a-z]*' | head -1
    step 20 "$name" 'the pane has the focus 1'
    typed 'echo hello; echo $$ >> ~/shells'
    check "$name: the typed line ran in the shell" within 20 lines_in "$home/shells" 1
    still_shot "$name-pane-hello"
    key ctrl+grave
    step 20 "$name" 'the pane is hidden 1'
    still_shot "$name-left-pane"
    key ctrl+grave
    step 20 "$name" 'the pane is shown 2'
    step 20 "$name" 'the pane has the focus 2'
    typed 'echo back in $$; echo $$ >> ~/shells'
    check "$name: the pane takes input again" within 20 lines_in "$home/shells" 2
    check "$name: the same shell after coming back ($(tr '\n' ' ' <"$home/shells"))" test "$(sort -u "$home/shells" | wc -l)" -eq 1
    check "$name: the output was acknowledged" grep -q '\[bridge\] terminal_ack -> 200' "$work/$name.err"
    check "$name: one terminal opened in all" test "$(opens_answered "$name" 200)" -eq 1
    still_shot "$name-pane-back"
  else
    check "$name: the open is refused" within 30 grep -q '\[bridge\] terminal_open -> 400' "$work/$name.err"
    check "$name: the pane shows the refusal in red" within 20 red_in_window
    still_shot "$name-pane-refused"
  fi
  cp "$work/$name.out" "$work/$name.err" "$shots/" 2>/dev/null
  end_window "$window_pid"
  window_pid=
  # Closing the window ends its shells.
  [ "$mode" = on ] && check "$name: the shell ended with the window" within 20 bash -c "! kill -0 $(head -1 "$home/shells") 2>/dev/null"
}

run_window modern-on modern on
run_window terminal-on terminal on
run_window terminal-off terminal off
run_window modern-off modern off
echo "$failures failure(s)"
test "$failures" -eq 0
