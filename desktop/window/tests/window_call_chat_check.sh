#!/usr/bin/env bash
# The chat beside a call, in two real windows under one Xvfb display: alice and bob share a
# direct conversation; alice calls bob from it and bob accepts (each window on its own private
# sound server). On the call page both windows' right panel is that conversation's view, with
# the "Chat" footer. alice writes into the panel's composer (the keys typed into her window),
# and bob reads her message in his panel and then in the conversation's own page. A page script
# in each window writes "[check] ..." lines; this script follows them, types alice's message
# and takes a screenshot of each step.
# Usage: window_call_chat_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools pulseaudio Xvfb xdotool convert xwd jq
mkdir -p "$shots"

# The direct conversation the call starts from; two windows wide enough to show the right
# panel beside the call's stage.
start_call_world 2000x800

message='hello bob, from the call'

# The page script both windows run; ROLE picks its part.
driver() {
  cat <<JS
const ROLE = '$1', DM = '$dm', TEXT = '$message';
$(page_script_helpers)
$(voice_page_helpers)
const at = () => {
  const stage = document.querySelector('[data-testid="voice-stage"]');
  if (stage) return stage.dataset.mode === 'call' ? '/call/' : '/voice/';
  if (document.querySelector('[data-testid="incoming-call-page"]')) return '/incoming-call/';
  if (document.querySelector('[data-testid="dm-page"]')) return '/dms/' + DM;
  return 'another page';
};
const press = async (what, find) => (await until('the ' + what + ' button', find)).click();
const dmLink = () => document.querySelector('a[href="/dms/' + DM + '"]');
const chatPanel = () => document.querySelector('[data-testid="right-panel"][data-kind="dm"] [data-testid="chat-panel"]');
const panelComposer = () => chatPanel()?.querySelector('[data-testid="composer-input"]');
const footer = () => document.querySelector('.panel-close-row');
// The row of the message in a part of the page, once it is stored as sent.
const sentRow = (root) => root && [...root.querySelectorAll('[data-testid="message-row"][data-status="sent"]')].find((r) => r.querySelector('.message-body')?.textContent.trim() === TEXT);
async function seesPanel() {
  await until('the chat panel', chatPanel, 60);
  const heading = document.querySelector('.right-panel-heading').textContent.trim();
  log(ROLE + ' sees the panel "' + heading + '" with the footer "' + footer().textContent.trim() + '" labelled "' + footer().getAttribute('aria-label') + '"');
}
async function alice() {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  // A call reaches bob once his window is online: the home page's panel lists him then.
  await until('bob online', () => document.querySelector('[data-testid="online-people"]')?.textContent.includes('bob'), 180);
  (await until('the conversation in the sidebar', dmLink, 60)).click();
  await until('the conversation page', () => at() === '/dms/' + DM);
  await press('call', () => document.querySelector('[data-testid="dm-call"]'));
  await until('the call page', () => at() === '/call/', 30);
  await until('bob on the call', () => tiles().length === 2, 120);
  log('alice is on the call with bob');
  await seesPanel();
  // Where the check presses to give the composer the keyboard (the page draws its own title
  // bar, so its coordinates are the window's).
  const box = panelComposer().getBoundingClientRect();
  log('the panel composer is at ' + Math.round(box.x + box.width / 2) + ' ' + Math.round(box.y + box.height / 2));
  await until('the focus in the panel composer', () => document.activeElement === panelComposer());
  log('alice has the focus in the panel composer');
  await until('her text typed', () => panelComposer().value === TEXT, 60);
  log('alice typed her message into the panel');
  await until('her message sent from the panel', () => sentRow(chatPanel()) && panelComposer().value === '', 60);
  log('alice sees her message sent in the panel');
}
async function bob() {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  await press('Accept', () => at() === '/incoming-call/' && button('Accept'));
  await until('on the call', () => at() === '/call/' && tiles().length === 2, 120);
  log('bob is on the call with alice');
  await seesPanel();
  await until("alice's message in the panel", () => sentRow(chatPanel()), 120);
  log("bob reads alice's message in the call's chat panel");
  await heldUntilChecked('his panel photographed');
  (await until('the conversation in the sidebar', dmLink)).click();
  const row = await until("alice's message in the conversation", () => at() === '/dms/' + DM && sentRow(document.querySelector('[data-testid="dm-page"]')), 60);
  log("bob reads alice's message in the conversation: " + row.textContent.replace(/\\s+/g, ' ').trim());
}
(ROLE === 'alice' ? alice() : bob()).catch((e) => log('stopped: ' + e.message));
JS
}
driver alice >"$work/alice.js"
driver bob >"$work/bob.js"

open_alice_and_bob_windows
place_window "$alice_pid" 990 790 0 0
place_window "$bob_pid" 990 790 1005 0

failures_before_call=$failures
step 120 alice 'alice is on the call with bob'
step 60 bob 'bob is on the call with alice'
# Every later step is on the call: without it the check ends here, with each window's last voice
# lines, rather than wait out each step in turn past the test's own time limit (which ends the
# check before it keeps the windows' logs).
if [ "$failures" -gt "$failures_before_call" ]; then
  for name in alice bob; do
    session_pid=${name}_pid
    # A window whose program ended (a crash) is told apart from one that stalled.
    echo "--- $name's program $(pgrep -P "${!session_pid}" -x venlox >/dev/null && echo "still runs" || echo "has ended")"
    echo "--- $name's last voice lines"
    grep -a '^\[voice' "$work/$name.err" 2>/dev/null | tail -12
  done
  # The kernel's record of a program that crashed, where this machine lets it be read.
  dmesg -T 2>/dev/null | grep -E 'venlox\[[0-9]+\]:? (segfault|general protection)' | tail -3
  echo "$failures failure(s)"
  exit 1
fi
shortcut='Ctrl+Shift+B'
for name in alice bob; do
  check "$name's panel is the chat, its footer \"Chat\" and \"Close chat panel\"" \
    saw_step 60 "$name" "$name sees the panel \"Chat\" with the footer \"Chat $shortcut\" labelled \"Close chat panel ($shortcut)\""
done
shot call-chat-both-panels
step 30 alice 'the panel composer is at'
read -r x y < <(cat "$work/alice.out" "$work/alice.err" | grep -o '\[check\] the panel composer is at [0-9]* [0-9]*' | head -1 | grep -o '[0-9]* [0-9]*$')
alice_window=$(shown_window_of "$alice_pid")
DISPLAY=$display xdotool windowfocus --sync "$alice_window" mousemove --window "$alice_window" "$x" "$y" click 1
step 30 alice 'alice has the focus in the panel composer'
DISPLAY=$display xdotool windowfocus --sync "$alice_window" type --delay 60 "$message"
step 60 alice 'alice typed her message into the panel' call-chat-typed
DISPLAY=$display xdotool windowfocus --sync "$alice_window" key Return
step 60 alice 'alice sees her message sent in the panel'
step 120 bob "bob reads alice's message in the call's chat panel" call-chat-bob-panel
nudge "$bob_pid" 990 980
step 60 bob "bob reads alice's message in the conversation" call-chat-bob-conversation
grep -ho "\[check\] bob reads alice's message in the conversation.*" "$work/bob.out" "$work/bob.err" | head -1
sent=$(grep -c '\[bridge\] send_message -> 200' "$work/alice.err")
check "alice's window sent one message ($sent)" test "$sent" -eq 1

grep -ho '\[check\] \(timed out\|stopped\).*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | head -5
echo "$failures failure(s)"
test "$failures" -eq 0
