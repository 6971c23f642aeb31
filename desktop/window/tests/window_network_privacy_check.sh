#!/usr/bin/env bash
# The "Network privacy (relay)" section of "/preferences" in alice's real window under Xvfb,
# in both skins, joined to the testbed (a chosen server, so the overlay has no relays): it shows
# "Off" selected, as the program runs; "Strict" chosen stays selected and runs, and a message
# sent then waits unsent (no circuit can open, and strict never goes direct); "Off" again, the
# outbox sends it, once. Each step is photographed with the section in view.
# Usage: window_network_privacy_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@" none
need_tools Xvfb xdotool xwd convert dbus-run-session
start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
new_group_with_channel "$alice_data" "$alice"
check "alice has a group with its channel ($channel)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"
window_data=$alice_data
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"
envelopes_of() { control "/_test/ds/envelopes?conversation_id=$channel" | jq --arg id "$1" '[.envelopes[] | select(.id == $id)] | length'; }
sent_once() { test "$(envelopes_of "$1")" = 1; }

# run_window <name> <skin>: one program run in that skin, "/preferences" reached from the
# sidebar: the section read, strict chosen and a message sent, then off again and the outbox
# flushed.
run_window() {
  local name=$1 skin=$2 home=$work/home-$1 id
  mkdir -p "$home"
  batch_as "$alice_data" "$alice" "save_preferences {\"userId\":\"$alice\",\"preferencesJson\":\"{\\\"skin\\\":\\\"$skin\\\"}\"}" >/dev/null
  { page_script_helpers; section_page_helpers; cat <<JS
const running = async () => JSON.parse((await call('get_overlay_mode', {})).body);
const choice = () => document.querySelector('[data-testid="overlay-mode-choice"]');
const buttons = () => all('[data-testid="overlay-mode-choice"] button');
const pressed = () => buttons().filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent).join(',');
const settled = () => buttons().length === 3 && buttons().every((b) => !b.disabled);
const button = (label) => buttons().find((b) => b.textContent === label);
(async () => {
  // The check makes the window tall first, so the whole section fits in a photograph.
  await until('the window made tall', () => window.innerHeight > 700, 120);
  (await until('the Preferences page in the sidebar', () => document.querySelector('a[href="/preferences"]'), 120)).click();
  await until('the relay section', choice, 60);
  await until('the section settled', settled, 30);
  await inView(choice);
  log('the relay section shows ' + pressed() + ' selected; the program runs ' + (await running()));
  await heldInView(choice, 'the first look photographed');
  button('Strict').click();
  await until('strict applied', () => pressed() === 'Strict' && settled(), 30);
  const id = JSON.parse((await call('new_message_id', {})).body);
  log('the message id is ' + id);
  const sent = await call('send_message', { conversationId: '$channel', senderId: '$alice', content: 'through a relay or not at all', attachments: [], messageId: id });
  log('in strict the send answered ' + sent.status);
  await inView(choice);
  log('after the send Strict stays selected: ' + pressed() + '; the program runs ' + (await running()));
  await heldInView(choice, 'the strict look photographed');
  button('Off').click();
  await until('off applied', () => pressed() === 'Off' && settled(), 30);
  await inView(choice);
  log('after off the program runs ' + (await running()) + ' and the flush answered ' + (await call('flush_outbox', {})).status);
})().catch((e) => log('stopped: ' + e.message));
JS
  } >"$work/$name.js"
  open_unlocked_window "$work/$name" / "$home" VENLOX_DEV_SCRIPT="$work/$name.js"
  place_window "$window_pid" 650 880 375 10
  # A step that did not come is photographed as the window stands, for a look at why.
  if saw_step 180 "$name" 'the relay section shows'; then still_shot "$name-off"; else shot "$name-stuck"; fi
  check "$name: the section shows Off selected, as the program runs" \
    logged "$name" '\[check\] the relay section shows Off selected; the program runs off'
  nudge "$window_pid"
  saw_step 90 "$name" 'after the send Strict stays selected' && still_shot "$name-strict"
  id=$(cat "$work/$name.out" "$work/$name.err" | grep -ao '\[check\] the message id is [0-9A-Z]*' | head -1 | sed 's/.* is //')
  check "$name: the strict send did not succeed" logged "$name" '\[check\] in strict the send answered [45]'
  check "$name: Strict stays selected and runs" \
    logged "$name" '\[check\] after the send Strict stays selected: Strict; the program runs strict'
  check "$name: the message waits unsent in strict ($id)" test -n "$id" -a "$(envelopes_of "$id")" = 0
  nudge "$window_pid"
  step 60 "$name" 'after off the program runs off and the flush answered 200'
  check "$name: off again, the message is sent once" within 30 sent_once "${id:-none}"
  still_shot "$name-off-again"
  cp "$work/$name.out" "$work/$name.err" "$shots/" 2>/dev/null
  end_window "$window_pid"
  window_pid=
}

run_window modern modern
run_window terminal terminal
echo "$failures failure(s)"
test "$failures" -eq 0
