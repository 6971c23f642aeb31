#!/usr/bin/env bash
# Copying alice's message history in real windows under Xvfb against the testbed: her device
# A runs headless (one open batch) and links two new devices, B and C. B signs in in its window
# with A's link code, is enrolled by A's approval, makes its PIN, and is offered to copy the
# history from A; "Copy history" shows "Approve on"; closed while it waits, A approves and
# sends; opened again, B's card carries on by itself through the progress bar to "Copied 460
# messages", and the group channel shows the old messages. Then the roles swap: C asks
# headless by "sibling"; A's window, opened, shows the request's approval page by itself, the
# PIN is typed, the page approves and its card shows "Sending message history to"; while C does
# not read, A's runner gives up and the card offers Resume; once C reads, the service's word of
# it reaches A's window over the room server and the card goes on to "Sent 460 messages to"
# without a click. Screenshots of each step.
# Usage: window_history_copy_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/history_session.sh"
need_tools Xvfb xdotool convert xwd dbus-run-session jq
mkdir -p "$shots"
trap '' PIPE

start_with_bob_in_alice_group
# The room server carries the service's word about a copy to the windows.
start_sfu
sfu_url=$(jq -r .url "$work/sfu-ports.json")
control /_test/ds/seed -H 'content-type: application/json' --data-binary "{\"livekit_url\":\"$sfu_url\"}" >/dev/null
# Long enough texts that the copy takes more batches than A seals ahead of B's
# acknowledgements (eight past the last one acknowledged, each up to 512 KiB): about twelve.
# So A, held after its first batches are stored, cannot have stored the whole copy, and B's
# card is seen to move through the bar rather than find every batch waiting for it.
pad=$(printf 'x%.0s' $(seq 1 13000))
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(for n in $(seq 1 460); do
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"old $n $pad\",\"attachments\":[]}"; done)")
check "alice sent 460 messages to the channel" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 460
a_device=$(jq -r .ok <<<"$(batch_as "$alice_data" "$alice" 'get_device_id {}')")

holds_channel_group() {
  say_alice "catch_up_all_mls_groups {\"userId\":\"$alice\"}" >/dev/null
  say "poll_mls_welcomes {\"userId\":\"$alice\"}" >/dev/null
  local listing
  listing=$(say "read_channel_messages {\"channelId\":\"$channel\",\"limit\":1}")
  grep -q '"ok"' <<<"$listing"
}
open_alice
link_device "$work/c"
check "c holds the channel's group" within 60 holds_channel_group
c_device=$(jq -r .ok <<<"$(say 'get_device_id {}')")
close_batch

mkdir -p "$work/run" "$work/home-b" "$work/home-a" && chmod 700 "$work/run"
# Nothing started from here may hold A's pipe open: A's batch ends when the check closes it.
{ start_xvfb 1280x800; } 7>&- 8<&-
window_pid= b_pid= a_pid=
trap 'mkdir -p "$shots/logs"; cp "$work"/bwin.* "$work"/bwin2.* "$work"/awin.* "$shots/logs/" 2>/dev/null; end_window "$b_pid" "$a_pid"; stop_jobs "$xvfb_pid"; exec 7>&- 8<&-; kill -CONT "$alice_pid" 2>/dev/null; stop_jobs "$alice_pid"; stop_testbed; rm -rf "$work"' EXIT

# ---- B signs in in the window with A's link code and is offered the copy ----
join "$work/b"
reply=$(say_alice "create_device_link {\"userId\":\"$alice\",\"pin\":\"1234\"}")
link=$(ok_field "$reply" link_id)
code=$(ok_field "$reply" qr_payload)
check "A shows a link code (${reply:0:120})" test -n "$code" -a "$code" != null
cat >"$work/b.js" <<JS
$(page_script_helpers)
const card = () => document.querySelector('[data-testid="history-status"]');
const title = () => card()?.querySelector('h3')?.textContent ?? '';
const buttonNamed = (name) => all('button').find((b) => b.textContent.trim() === name && !b.disabled);
(async () => {
  (await until('Sign in with another device', () => buttonNamed('Sign in with another device'), 120)).click();
  // The code is pasted once the screen stands, its own offer code shown, as a user would.
  await until('the sign-in code this screen shows', () => document.querySelector('[data-testid="offer-code"]'), 60);
  const field = await until('the sign-in code field', () => document.querySelector('[data-testid="link-code-field"]'));
  // The field is React's: its value is set through the element's own setter, then announced.
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set.call(field, '$code');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  (await until('Sign in', () => buttonNamed('Sign in'))).click();
  log('B pressed Sign in with the link code');
  const offer = await until('the history offer', () => document.querySelector('[data-testid="history-offer"]'), 180);
  log('B offers: "' + offer.querySelector('h1').textContent + '"');
  await heldUntilChecked('the offer photographed');
  (await until('Copy history', () => buttonNamed('Copy history'))).click();
  await until('the waiting card', () => title().startsWith('Approve on '), 60);
  log('B shows "' + title() + '"');
})().catch((e) => log('stopped: ' + e.message));
JS
{ window_data=$work/b start_window "$work/bwin" / "$work/home-b" VENLOX_DEV_SCRIPT="$work/b.js"; } 7>&- 8<&-
b_pid=$window_pid
step 120 bwin 'B pressed Sign in with the link code'
# Signing in stores B's keys: the desktop's keyring, which has none yet, asks for a password
# for a new one; declined, the keystore keeps them in the machine-bound key file.
keyring_prompt() { DISPLAY=$display xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | tail -1 | grep .; }
if within 60 keyring_prompt >/dev/null; then
  shot history-copy-window-b-keyring-prompt
  DISPLAY=$display xdotool windowfocus --sync "$(keyring_prompt)" key Escape
  check "the keyring's prompt is declined" within 30 bash -c "! DISPLAY=$display xdotool search --onlyvisible --class gcr-prompter >/dev/null 2>&1"
fi
# The name B's window gives at the link is the one A's approval shows.
link_name=$(say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\",\"since\":\"open\"}" | jq -r '.ok.device_name // empty')
say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\",\"since\":\"claimed\"}" >/dev/null
reply=$(say_alice "approve_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\"}")
check "A approves B's link ($reply)" is_null "$reply"
# B makes its PIN: typed into the first entry once it is empty and focused, then again into
# the confirmation's (the sign-in screen's own entries were reported before).
typed_from=$(cat "$work/bwin.out" "$work/bwin.err" | grep -cF '[check] the PIN entry is empty and has the focus')
for n in 1 2; do
  check "B's PIN entry $n is empty and focused" within 120 pin_entry_ready "$work/bwin" $((typed_from + n))
  DISPLAY=$display xdotool windowfocus --sync "$(shown_window_of "$b_pid")" type --delay 120 1234
done
step 120 bwin 'B offers: "Copy your message history from ' history-copy-window-b-offer
offered=$(cat "$work/bwin.out" "$work/bwin.err" | grep -oP '\[check\] B offers: "Copy your message history from \K[^"]*(?=\?")' | head -1)
nudge "$b_pid"
step 60 bwin "B shows \"Approve on $offered\"" history-copy-window-b-waiting
# B's window closes while it waits; A approves and sends without it.
end_window "$b_pid"
mapfile -t b_answers < <(batch_as "$work/b" "$alice" 'get_device_id {}' 'list_history_transfer_sources {}')
b_device=$(jq -r .ok <<<"${b_answers[0]}")
# One name for B everywhere: the one its window gave at the link is the one it is registered
# under, which A's device list and A's "Sent … to" line show.
b_name=$(say_alice "list_user_devices {\"userId\":\"$alice\"}" | jq -r --arg b "$b_device" '.ok[] | select(.device_id == $b) | .device_name')
check "B goes by one name: \"$link_name\" at the link, \"$b_name\" in A's device list" test -n "$link_name" -a "$link_name" = "$b_name"
a_name=$(jq -r --arg a "$a_device" '.ok[] | select(.device_id == $a) | .device_name' <<<"${b_answers[1]}")
check "the offer named A ($offered; A is \"$a_name\" among B's sources)" test -n "$offered" -a "$offered" = "$a_name"
pending=$(say_alice 'list_pending_history_transfer_requests {}')
transfer=$(jq -r '.ok[0].transfer_id' <<<"$pending")
check "A lists B's request, asked from the offer after its link ($pending)" \
  test "$(jq -r '[.ok[0].requester_device_id, .ok[0].via] | join(" ")' <<<"$pending")" = "$b_device link"
# B's window opened again after A approved: nothing is clicked, the copy runs to its end.
cat >"$work/b2.js" <<JS
$(page_script_helpers)
const card = () => document.querySelector('[data-testid="history-status"]');
const title = () => card()?.querySelector('h3')?.textContent ?? '';
(async () => {
  // The card's progress bar as first drawn, however briefly: B may take the chunks A stored
  // before its hold in a few quick imports, faster than a poll of the page would look.
  let drawn = null;
  new MutationObserver(() => {
    const bar = card()?.querySelector('progress');
    if (bar && !drawn) drawn = { title: title(), value: bar.value };
  }).observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
  (await until('Copy history in the sidebar', () => document.querySelector('a[href="/security/copy-history"]'), 120)).click();
  await until('the progress bar or the end', () => drawn || /^Copied /.test(title()), 300);
  if (drawn) log('B shows "' + drawn.title + '" at ' + drawn.value + ' %');
  await until('the end of the copy', () => /^Copied \d+ messages$/.test(title()), 300);
  log('B shows "' + title() + '"');
  await heldUntilChecked('the finished card photographed');
  (await until('the channel in the sidebar', () => document.querySelector('a[href="/groups/$group/channels/$channel"]'))).click();
  await until('the old messages', () => all('[data-testid="message-row"]').some((r) => r.textContent.includes('old 460 ')), 60);
  log('B shows the old messages in the channel');
})().catch((e) => log('stopped: ' + e.message));
JS
reply=$(say_alice "approve_history_transfer {\"transferId\":\"$transfer\",\"pin\":\"1234\"}")
check "A approves (${reply:0:200})" test "$(ok_field "$reply" state)" = transferring
: >"$work/alice.events"
echo "run_history_transfer {\"transferId\":\"$transfer\",\"onProgress\":1}" >&7
check "A sends while B's window is closed" within 60 chunk_stored "$transfer"
# A is held where it is until B's page has shown the copy under way: B then cannot have taken
# every chunk before its page reaches the card, however slowly the window starts.
kill -STOP "$alice_pid"
{ window_data=$work/b open_unlocked_window "$work/bwin2" / "$work/home-b" VENLOX_DEV_SCRIPT="$work/b2.js"; } 7>&- 8<&-
b_pid=$window_pid
step 300 bwin2 'B shows "Copying message history from' history-copy-window-b-copying
kill -CONT "$alice_pid"
a_answer=$(answer_on 8 "$work/alice.events" 300)
# Held longer than the server keeps an idle connection (30 s, on a loaded machine), A finds
# its connection gone when it runs again: the request on it ends the run with an error that
# leaves the copy as it was. The interface's runner resumes such a copy at the next event of
# the transfer; here the check runs it again, once.
if jq -e '.error // "" | test("error sending request")' <<<"$a_answer" >/dev/null 2>&1; then
  echo "info: A's first run after the hold ended with ${a_answer:0:200}; it runs again"
  echo "run_history_transfer {\"transferId\":\"$transfer\",\"onProgress\":1}" >&7
  a_answer=$(answer_on 8 "$work/alice.events" 300)
fi
# A gives up waiting while B is away; its next run takes the copy to the end.
for _ in 1 2 3; do
  [ "$(ok_field "$a_answer" state)" = paused ] || break
  echo "run_history_transfer {\"transferId\":\"$transfer\",\"onProgress\":1}" >&7
  a_answer=$(answer_on 8 "$work/alice.events" 300)
done
check "A's run completes (${a_answer:0:200})" test "$(ok_field "$a_answer" state)" = completed
step 300 bwin2 'B shows "Copied 460 messages"' history-copy-window-b-done
nudge "$b_pid"
step 60 bwin2 'B shows the old messages in the channel' history-copy-window-b-channel
end_window "$b_pid"

# ---- the roles swap: A in the window, C asks ----
close_alice
cat >"$work/a.js" <<JS
$(page_script_helpers)
const card = () => document.querySelector('[data-testid="history-status"]');
const title = () => card()?.querySelector('h3')?.textContent ?? '';
(async () => {
  const asked = await until('the approval page', () => document.querySelector('[data-testid="history-approval"]'), 240);
  log('A opened the approval page: "' + asked.querySelector('h3').textContent + '"');
  (await until('the PIN boxes', () => asked.querySelector('input'))).focus();
  log('A asks for the PIN');
  const approve = () => all('button').find((b) => b.textContent.trim() === 'Approve');
  (await until('Approve enabled', () => approve() && !approve().disabled ? approve() : null, 60)).click();
  await until('the sending card', () => title().startsWith('Sending message history to '), 120);
  log('A shows "' + title() + '"');
  // C is not reading yet: A's runner gives up waiting and the card offers to resume.
  const resume = () => all('button').find((b) => b.textContent.trim() === 'Resume');
  await until('the paused copy', resume, 300);
  log('A waits: "' + title() + '" with Resume');
  await until('the end of the copy', () => /^Sent \d+ messages to /.test(title()), 300);
  log('A shows "' + title() + '"');
})().catch((e) => log('stopped: ' + e.message));
JS
# C asks while A's window is closed: the window finds the request when it opens.
open_batch "$work/c"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
reply=$(say "request_history_transfer {\"sourceDeviceId\":\"$a_device\",\"via\":\"sibling\"}")
third=$(ok_field "$reply" transfer_id)
check "C asks A by sibling (${reply:0:200})" test "$(ok_field "$reply" state)" = awaiting_approval
window_data=$alice_data open_unlocked_window "$work/awin" / "$work/home-a" VENLOX_DEV_SCRIPT="$work/a.js"
a_pid=$window_pid
step 120 awin 'A opened the approval page' history-copy-window-a-request
step 30 awin 'A asks for the PIN'
DISPLAY=$display xdotool windowfocus --sync "$(shown_window_of "$a_pid")" type --delay 120 1234
step 120 awin 'A shows "Sending message history to' history-copy-window-a-sending
step 300 awin 'A waits: ' history-copy-window-a-paused
# C reads now: the service's word of C's progress reaches A's window, whose runner takes the
# copy up again without a click.
: >"$work/new.events"
echo "run_history_transfer {\"transferId\":\"$third\",\"onProgress\":1}" >&"${BATCH[1]}"
c_answer=$(answer_on "${BATCH[0]}" "$work/new.events" 300)
check "C's run completes (${c_answer:0:200})" test "$(ok_field "$c_answer" state)" = completed
step 300 awin 'A shows "Sent 460 messages to' history-copy-window-a-sent
close_batch

for w in bwin bwin2 awin; do
  check "the $w page script did not stop" bash -c "! cat '$work/$w.out' '$work/$w.err' | grep -q '\[check\] stopped'"
  check "no \"not available in this build yet\" in $w" bash -c "! cat '$work/$w.out' '$work/$w.err' | grep -q 'not available in this build yet'"
done
echo "$failures failure(s)"
[ "$failures" = 0 ]
