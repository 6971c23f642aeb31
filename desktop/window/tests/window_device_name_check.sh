#!/usr/bin/env bash
# One name for a linked device in two real windows of alice under Xvfb against the testbed.
# Her device A, in its window with a few messages in her group's channel, shows a link code
# from its Security page; device B signs in in its own window with that code, A approves the
# link, B makes its PIN and asks to copy the history, A approves the copy on its link page and
# its card goes on to "Sent N messages to …". What A's link page called the new device ("… wants
# to sign in"), the name in A's "Sent N messages to …", the other device in A's device list and
# B's own row in B's device list are one name: the default one, as B was given no other.
# Screenshots of each step.
# Usage: window_device_name_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/history_session.sh"
need_tools Xvfb xdotool convert xwd dbus-run-session jq
mkdir -p "$shots"
trap '' PIPE
default_name='Linux desktop'

start_with_bob_in_alice_group
# The room server carries the service's word about the copy between the windows.
start_sfu
sfu_url=$(jq -r .url "$work/sfu-ports.json")
control /_test/ds/seed -H 'content-type: application/json' --data-binary "{\"livekit_url\":\"$sfu_url\"}" >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(for n in 1 2 3; do
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"old $n\",\"attachments\":[]}"; done)")
check "alice sent 3 messages to the channel" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 3

mkdir -p "$work/run" "$work/home-a" "$work/home-b" && chmod 700 "$work/run"
start_xvfb 1280x800
a_pid= b_pid=
trap 'mkdir -p "$shots/logs"; cp "$work"/awin.* "$work"/bwin.* "$shots/logs/" 2>/dev/null; end_window "$a_pid" "$b_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT

# What both windows' page scripts use: a button by its name, the history copy's card and its
# title, and the device list of the Security page, one "name|current" line per device.
cat >"$work/devices.js" <<'JS'
const buttonNamed = (name) => all('button').find((b) => b.textContent.trim() === name && !b.disabled);
const card = () => document.querySelector('[data-testid="history-status"]');
const title = () => card()?.querySelector('h3')?.textContent ?? '';
async function logDevices(who) {
  (await until('the Security entry in the sidebar', () => document.querySelector('a[href="/security"]'), 240)).click();
  const rows = await until('two devices listed', () => (all('.device-row').length === 2 ? all('.device-row') : null), 120);
  // In view for the photograph.
  rows[0].closest('[data-testid="device-list"]').scrollIntoView({ block: 'center' });
  for (const row of rows)
    log(who + ' lists "' + row.querySelector('strong').textContent + '"' + (row.dataset.current ? ' as this device' : ' as another device'));
  log(who + ' listed its devices');
}
JS

# ---- A's window: the link code, the new device's name, its approval and the copy ----
cat >"$work/a.js" <<JS
$(page_script_helpers)
$(cat "$work/devices.js")
(async () => {
  (await until('the Security entry in the sidebar', () => document.querySelector('a[href="/security"]'), 240)).click();
  (await until('Link a new device', () => buttonNamed('Link a new device'), 60)).click();
  const pin = await until('the link PIN boxes', () => document.querySelector('[data-testid="link-pin"] input'), 60);
  pin.focus();
  log('A asks for the PIN to link');
  // The code opens on its picture; its text is on the other tab.
  (await until('the link code', () => document.querySelector('[data-testid="link-tab-text"]'), 120)).click();
  const code = await until('the link code text', () => document.querySelector('[data-testid="link-code-text"]'), 60);
  log('A shows the link code ' + code.textContent.trim());
  const ready = await until('the new device at the link', () => document.querySelector('[data-testid="link-ready"]'), 300);
  log('A shows "' + ready.querySelector('h2').textContent + '"');
  await heldUntilChecked('the link photographed');
  (await until('Approve', () => buttonNamed('Approve'))).click();
  const linked = await until('the linked page', () => document.querySelector('[data-testid="link-linked"]'), 120);
  log('A shows "' + linked.querySelector('h2').textContent + '"');
  const asked = await until('the copy request', () => document.querySelector('[data-testid="history-approval"]'), 300);
  log('A is asked: "' + asked.querySelector('h3').textContent + '"');
  const box = asked.querySelector('input');
  if (box) {
    box.focus();
    log('A asks for the PIN to copy');
  } else log('A asks no PIN to copy');
  (await until('Approve the copy', () => buttonNamed('Approve'), 120)).click();
  await until('the end of the copy', () => /^Sent \d+ messages? to /.test(title()), 300);
  log('A shows "' + title() + '"');
  await heldUntilChecked('the sent card photographed');
  await logDevices('A');
})().catch((e) => log('stopped: ' + e.message));
JS
window_data=$alice_data open_unlocked_window "$work/awin" / "$work/home-a" VENLOX_DEV_SCRIPT="$work/a.js"
a_pid=$window_pid
a_window=$(shown_window_of "$a_pid")
DISPLAY=$display xdotool windowsize "$a_window" 640 790 windowmove "$a_window" 0 0
step 300 awin 'A asks for the PIN to link'
DISPLAY=$display xdotool windowfocus --sync "$a_window" type --delay 120 1234
step 60 awin 'A shows the link code ' device-name-window-a-code
code=$(cat "$work/awin.out" "$work/awin.err" | grep -oP '\[check\] A shows the link code \K\S+' | head -1)

# ---- B's window signs in with the code, makes its PIN and asks for the copy ----
join "$work/b"
cat >"$work/b.js" <<JS
$(page_script_helpers)
$(cat "$work/devices.js")
(async () => {
  (await until('Sign in with another device', () => buttonNamed('Sign in with another device'), 120)).click();
  await until('the sign-in code this screen shows', () => document.querySelector('[data-testid="offer-code"]'), 60);
  const field = await until('the sign-in code field', () => document.querySelector('[data-testid="link-code-field"]'));
  // The field is React's: its value is set through the element's own setter, then announced.
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set.call(field, '$code');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  (await until('Sign in', () => buttonNamed('Sign in'))).click();
  log('B pressed Sign in with the link code');
  const offer = await until('the history offer', () => document.querySelector('[data-testid="history-offer"]'), 240);
  log('B offers: "' + offer.querySelector('h1').textContent + '"');
  (await until('Copy history', () => buttonNamed('Copy history'))).click();
  await until('the end of the copy', () => /^Copied \d+ messages?$/.test(title()), 300);
  log('B shows "' + title() + '"');
  await heldUntilChecked('the copied card photographed');
  (await until('Continue to Venlox', () => buttonNamed('Continue to Venlox'), 60)).click();
  // A first start of this device asks for its look before the program's pages.
  (await until('the look chooser', () => buttonNamed('Continue'), 120)).click();
  await logDevices('B');
})().catch((e) => log('stopped: ' + e.message + ' on "' + text().slice(0, 300).replace(/\s+/g, ' ') + '"'));
JS
# B opens on the screen's right half, under the pointer.
DISPLAY=$display xdotool mousemove 960 400
window_data=$work/b start_window "$work/bwin" / "$work/home-b" VENLOX_DEV_SCRIPT="$work/b.js"
b_pid=$window_pid
step 120 bwin 'B pressed Sign in with the link code'
b_window=$(shown_window_of "$b_pid")
DISPLAY=$display xdotool windowsize "$b_window" 640 790 windowmove "$b_window" 640 0
# Signing in stores B's keys: the desktop's keyring, which has none yet, asks for a password
# for a new one; declined, the keystore keeps them in the machine-bound key file.
keyring_prompt() { DISPLAY=$display xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | tail -1 | grep .; }
if within 60 keyring_prompt >/dev/null; then
  DISPLAY=$display xdotool windowfocus --sync "$(keyring_prompt)" key Escape
  check "the keyring's prompt is declined" within 30 bash -c "! DISPLAY=$display xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1"
fi
step 300 awin 'A shows "' device-name-window-a-link
link_heading=$(cat "$work/awin.out" "$work/awin.err" | grep -oP '\[check\] A shows "\K[^"]*(?= wants to sign in")' | head -1)
nudge "$a_pid"
# B makes its PIN: typed into the first entry once it is empty and focused, then again into
# the confirmation's (the sign-in screen's own entries were reported before).
typed_from=$(cat "$work/bwin.out" "$work/bwin.err" | grep -cF '[check] the PIN entry is empty and has the focus')
for n in 1 2; do
  check "B's PIN entry $n is empty and focused" within 120 pin_entry_ready "$work/bwin" $((typed_from + n))
  DISPLAY=$display xdotool windowfocus --sync "$b_window" type --delay 120 1234
done
step 240 bwin 'B offers: "Copy your message history from ' device-name-window-b-offer
step 300 awin 'A is asked: ' device-name-window-a-asked
step 30 awin 'A asks \(for the\|no\) PIN to copy'
if logged awin '\[check\] A asks for the PIN to copy'; then
  DISPLAY=$display xdotool windowfocus --sync "$a_window" type --delay 120 1234
fi
step 300 awin 'A shows "Sent ' device-name-window-a-sent
step 300 bwin 'B shows "Copied ' device-name-window-b-copied
sent_to=$(cat "$work/awin.out" "$work/awin.err" | grep -oP '\[check\] A shows "Sent \d+ messages? to \K[^"]*' | head -1)
nudge "$a_pid"
nudge "$b_pid"
step 120 awin 'A listed its devices' device-name-window-a-devices
step 240 bwin 'B listed its devices'
shot device-name-window-b-devices
listed() { cat "$work/$1.out" "$work/$1.err" | grep -oP "\[check\] $2 lists \"\K[^\"]*(?=\" as $3)" | head -1; }
a_said() { cat "$work/awin.out" "$work/awin.err" | grep -oP "$1" | head -1; }
names=("at A's link|$link_heading"
  "on A's linked page|$(a_said '\[check\] A shows "\K[^"]*(?= is signed in")')"
  "in A's copy request|$(a_said '\[check\] A is asked: "\K[^"]*(?= wants to copy your message history")')"
  "in A's Sent line|$sent_to"
  "in A's device list|$(listed awin A 'another device')"
  "in B's own device list|$(listed bwin B 'this device')")
for named in "${names[@]}"; do
  check "B is \"$default_name\" ${named%%|*} (\"${named#*|}\")" test "${named#*|}" = "$default_name"
done

for w in awin bwin; do
  check "the $w page script did not stop" bash -c "! cat '$work/$w.out' '$work/$w.err' | grep -q '\[check\] stopped'"
done
echo "$failures failure(s)"
[ "$failures" = 0 ]
