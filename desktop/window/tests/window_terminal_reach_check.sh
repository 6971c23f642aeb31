#!/usr/bin/env bash
# The in-app terminal within reach in the real window under Xvfb: while it is off the quick
# switcher (Ctrl+K) does not list it; switched on, the Security page offers "Open terminal"
# beside the switch and names Ctrl+`, the button shows the pane with its shell, and the
# switcher lists the terminal and opens the same pane again. Screenshots go to <shots dir>.
# Usage: window_terminal_reach_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session
start_testbed
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"

key() { DISPLAY=$display xdotool key --clearmodifiers "$@"; }
typed() { DISPLAY=$display xdotool type --delay 60 "$1"; }
not_logged() { ! logged "$@"; }
opens_answered() { grep -c '\[bridge\] terminal_open -> 200' "$work/reach.err"; }

{ page_script_helpers; cat <<'JS'
const switcher = () => document.querySelector('[data-testid="quick-switcher"]');
const terminalItem = () => all('[role="option"]').find((o) => o.querySelector('.switcher-trail')?.textContent === '/terminal');
const paneShown = () => { const pane = document.querySelector('.xterm'); return !!pane && pane.offsetParent !== null; };
const frames = () => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
// The switcher opened by the check's Ctrl+K with "term" typed into it (typed once it is open:
// keys sent before would go to the page).
let opened = 0;
async function switcherWithQuery() {
  await until('the quick switcher', switcher);
  log('the switcher is open ' + ++opened);
  await until('"term" typed', () => switcher()?.querySelector('input')?.value === 'term');
  await frames();
}
(async () => {
  await until('the Security page in the sidebar', () => document.querySelector('a[href="/security"]'), 120);
  log('ready for the switcher while off');
  await switcherWithQuery();
  log(terminalItem() ? 'the switcher lists the terminal while it is off' : 'the switcher has no terminal while off');
  await until('the switcher closed', () => !switcher());

  document.querySelector('a[href="/security"]').click();
  const box = await until('the terminal switch', () => document.querySelector('[data-testid="terminal-switch"] input'));
  await until('the switch known', () => !box.disabled);
  if (box.checked) log('the switch was already on');
  box.click();
  const reach = await until('the terminal offered beside the switch', () => document.querySelector('[data-testid="terminal-reach"]'));
  reach.scrollIntoView({ block: 'center' });
  await frames();
  log('offered: ' + reach.innerText.replace(/\s+/g, ' ').trim());
  await heldUntilChecked('the photograph of the offer');
  all('button').find((b) => b.textContent.trim() === 'Open terminal').click();
  await until('the pane shown from the button', paneShown);
  log('the pane is shown from the button');
  await heldUntilChecked('the photograph of the pane');

  document.querySelector('a[href="/security"]').click();
  await until('the pane hidden', () => !paneShown());
  log('ready for the switcher while on');
  await switcherWithQuery();
  const item = await until('the terminal in the switcher', terminalItem, 10);
  log('the switcher lists: ' + item.innerText.replace(/\s+/g, ' ').trim());
  await until('the pane shown from the switcher', paneShown);
  log('the pane is shown from the switcher');
})();
JS
} >"$work/reach.js"

open_unlocked_window "$work/reach" / "$work/home" VENLOX_DEV_SCRIPT="$work/reach.js"
focus_window() { DISPLAY=$display xdotool windowfocus --sync "$(shown_window_of "$window_pid")"; }

step 60 reach 'ready for the switcher while off'
focus_window
key ctrl+k
step 10 reach 'the switcher is open 1'
typed term
step 20 reach 'the switcher has no terminal while off'
check "the switcher does not list the terminal while it is off" not_logged reach 'the switcher lists the terminal while it is off'
still_shot reach-1-switcher-off
key Escape

step 60 reach 'offered: Open terminal'
check "the offer names the shortcut" logged reach 'offered: Open terminal *Ctrl+` opens and closes it from anywhere in Venlox\.'
check "the switch reached the program" within 20 grep -q '\[bridge\] set_terminal_enabled -> 200' "$work/reach.err"
still_shot reach-2-security-offer
nudge "$window_pid"
step 30 reach 'the pane is shown from the button'
check "the button started the shell" within 30 grep -q '\[bridge\] terminal_open -> 200' "$work/reach.err"
still_shot reach-3-pane-from-button
nudge "$window_pid"

step 30 reach 'ready for the switcher while on'
focus_window
key ctrl+k
step 10 reach 'the switcher is open 2'
typed term
step 20 reach 'the switcher lists: Terminal */terminal'
still_shot reach-4-switcher-on
key Return
step 20 reach 'the pane is shown from the switcher'
still_shot reach-5-pane-from-switcher
check "the switcher showed the same terminal ($(opens_answered) opened)" test "$(opens_answered)" -eq 1
cp "$work/reach.out" "$work/reach.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
