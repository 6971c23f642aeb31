#!/usr/bin/env bash
# What bob's real window under Xvfb shows of a channel and his vault: alice's pinned message
# carries its mark in the log; the "Mute channel" button's tooltip, shown while the pointer
# rests on it, goes when the click turns it into "Unmute channel" and no stale one stays; his
# vault entry's time is written like every other page's ("4:10 AM", never "04:10 AM").
# Screenshots of each step are kept.
# Usage: window_log_marks_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools Xvfb xdotool convert xwd dbus-run-session
mkdir -p "$shots"

start_with_bob_in_alice_group
message=$(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"the plan for friday\",\"attachments\":[]}" | jq -r .ok.id)
check "alice wrote a message ($message)" test -n "$message" -a "$message" != null
pinned=$(batch_as "$alice_data" "$alice" "pin_message {\"conversationId\":\"$channel\",\"messageId\":\"$message\",\"userId\":\"$alice\"}")
check "alice pinned it ($pinned)" grep -aq '"ok"' <<<"$pinned"
noted=$(batch_as "$bob_data" "$bob" "send_vault_message {\"userId\":\"$bob\",\"content\":\"a note to self\"}")
check "bob keeps a note in his vault ($noted)" grep -aq '"ok"' <<<"$noted"
home=$work/home-bob
mkdir -p "$work/run" "$home" && chmod 700 "$work/run"

cat >"$work/bob.js" <<JS
$(page_script_helpers)
const centre = (el) => { const b = el.getBoundingClientRect(); return Math.round(b.x + b.width / 2) + ',' + Math.round(b.y + b.height / 2); };
const tip = () => { const t = document.querySelector('[data-testid="page-tooltip"]'); return t && !t.hidden ? t.textContent : ''; };
const muteButton = () => all('button').find((b) => /^(Mute|Unmute) channel$/.test(b.textContent.trim()));
(async () => {
  (await until('the channel in the sidebar', () => document.querySelector('a[href="/groups/$group/channels/$channel"]'), 120)).click();
  const row = await until('the pinned message', () => all('[data-testid="message-row"]').find((r) => r.textContent.includes('the plan for friday')), 120);
  const mark = await until('its pin mark', () => row.querySelector('[data-testid="message-pinned-mark"]'), 60);
  log('bob sees the pinned message with its mark "' + mark.textContent + '"');
  await heldUntilChecked('the photograph of the pinned message');
  log('the mute button is at ' + centre(await until('the mute button', muteButton)));
  await until('the tooltip of the mute button', () => tip().startsWith('Mute channel.'), 30);
  log('the tooltip reads "' + tip() + '"');
  await until('the button changed', () => muteButton()?.textContent.trim() === 'Unmute channel', 60);
  // The old label's tooltip has its time to go; one that stays shows in the line below.
  await until('the old tooltip gone', () => !tip().startsWith('Mute channel.'), 30).catch(() => {});
  log('after the click the button reads "' + muteButton().textContent.trim() + '", the tooltip "' + tip() + '", the title under the pointer ' + JSON.stringify(muteButton().getAttribute('title')));
  await heldUntilChecked('the photograph after the click');
  (await until('the vault in the sidebar', () => document.querySelector('a[href="/vault"]'))).click();
  const time = await until('the vault entry time', () => document.querySelector('[data-testid="vault-entry"] time')?.textContent, 60);
  log('bob\'s vault entry is dated "' + time.replace(/\u202f/g, ' ') + '"');
})().catch((e) => log('stopped: ' + e.message));
JS

start_xvfb 1280x800
window_pid=
trap 'mkdir -p "$shots/logs"; cp "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
open_unlocked_window "$work/bob" / "$home" VENLOX_DEV_SCRIPT="$work/bob.js"
lines() { cat "$work/bob.out" "$work/bob.err" 2>/dev/null; }
# The page goes on once the check has looked at a step (heldUntilChecked): the window a pixel
# narrower each time.
nudge_bob() {
  local id width
  id=$(shown_window_of "$window_pid") || return 1
  width=$(DISPLAY=$display xdotool getwindowgeometry --shell "$id" | sed -n 's/^WIDTH=//p')
  nudge_window "$id" "$width" $((width - 1))
}

step 150 bob 'bob sees the pinned message with its mark "Pinned"' log-marks-pinned
nudge_bob
step 30 bob 'the mute button is at'
at=$(lines | grep -aho '\[check\] the mute button is at [0-9]*,[0-9]*' | head -1 | sed 's/.* at //')
# The page's coordinates are the window's own: the pointer is moved within the window.
DISPLAY=$display xdotool mousemove --window "$(visible_window_named Venlox)" "${at%,*}" "${at#*,}"
step 30 bob 'the tooltip reads "Mute channel.' log-marks-tooltip-shown
DISPLAY=$display xdotool click 1
step 60 bob 'after the click the button reads "Unmute channel"' log-marks-tooltip-after-click
lines | grep -aho '\[check\] after the click.*' | head -1
check "no tooltip of the old label stays, and the window has no title to show" \
  bash -c "cat '$work/bob.out' '$work/bob.err' | grep -aq '\[check\] after the click the button reads \"Unmute channel\", the tooltip \"\", the title under the pointer null'"
nudge_bob
step 60 bob "bob's vault entry is dated" log-marks-vault
lines | grep -aho "\[check\] bob's vault entry.*" | head -1
check "the vault time has no leading zero" \
  bash -c "cat '$work/bob.out' '$work/bob.err' | grep -aEq \"\\[check\\] bob's vault entry is dated \\\"([1-9]|1[0-2]):[0-5][0-9] [AP]M\\\"\""
echo "$failures failure(s)"
test "$failures" -eq 0
