#!/usr/bin/env bash
# Strict network privacy through local relays in alice's real window under Xvfb, the relays
# started as the run command starts them (scripts/run_relays.sh: the directory key made for
# this check, the testbed signing with it, two relays on 127.0.0.1 listed in its directory),
# and the window trusting that directory as the run build does. "Strict" chosen on the
# preferences, a message goes out through the relays (their exits count it) and the section
# says the traffic goes through them; with the relays stopped (the first message's circuit still
# held open), the next two messages are each refused with their reason before a 15 s deadline,
# stay in the outbox unsent, the section, the message's unsent notice and the status bar say why.
# Usage: window_run_relays_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir> <venlox-relay>
set -uo pipefail
relay_program=$5
set -- "$1" "$2" "$3" "$4"
source "$(dirname "$0")/window_shots_start.sh" "$@" none
source "$(dirname "$0")/../../../scripts/run_relays.sh"
need_tools Xvfb xdotool xwd convert dbus-run-session jq curl openssl
[ -x "$relay_program" ] || { echo "the relay program $relay_program is missing"; exit 1; }

relay_key=$(run_relay_key "$work/relay-directory")
install_run_relay_key "$work/relay-directory" "$work/testbed"
start_testbed
window_pid=
trap 'end_window "$window_pid"; stop_run_relays; stop_jobs "${xvfb_pid:-}"; stop_testbed; rm -rf "$work"' EXIT
check "the testbed signs its directory with the key made for the run" \
  test "$(jq -r .relay_directory_key "$work/ports.json")" = "$relay_key"
start_run_relays "$relay_program" "$work/ports.json" "$work/relays" "$relay_key" >"$work/relays.out" 2>&1 ||
  stop_check "the relays did not start: $(cat "$work/relays.out")"
check "two relays are listed in the signed directory" \
  test "$(curl -sS "$VENLOX_RELAY_DIRECTORY_URL" | jq -r .payload_b64 | base64 -d | jq '.relays | length')" = 2
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
new_group_with_channel "$alice_data" "$alice"
check "alice has a group with its channel ($channel)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"
# The window's test profile names the directory and its key, as the run build pins the key.
printf '{"content_origin":"https://127.0.0.1:%s","content_ca":"%s","relay_directory_url":"%s","relay_directory_key":"%s"}\n' \
  "$https_port" "$work/testbed/cert.pem" "$VENLOX_RELAY_DIRECTORY_URL" "$relay_key" >"$work/window-profile.json"
window_data=$alice_data
start_xvfb 1400x900
mkdir -p "$work/run" && chmod 700 "$work/run"
envelopes_of() { control "/_test/ds/envelopes?conversation_id=$channel" | jq --arg id "$1" '[.envelopes[] | select(.id == $id)] | length'; }
relay_exits() {
  local sum=0 i
  for i in 0 1; do sum=$((sum + $(jq -r '.exits // 0' "$work/relays/relay-$i/stats.json" 2>/dev/null || echo 0))); done
  echo "$sum"
}

name=strict
home=$work/home
mkdir -p "$home"
{ page_script_helpers; section_page_helpers; cat <<JS
const choice = () => document.querySelector('[data-testid="overlay-mode-choice"]');
const buttons = () => all('[data-testid="overlay-mode-choice"] button');
const pressed = () => buttons().filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent).join(',');
const settled = () => buttons().length === 3 && buttons().every((b) => !b.disabled);
const statusLine = () => document.querySelector('[data-testid="overlay-status"]')?.textContent ?? '';
const send = async (content) => {
  const id = JSON.parse((await call('new_message_id', {})).body);
  const answer = await call('send_message', { conversationId: '$channel', senderId: '$alice', content, attachments: [], messageId: id });
  return { id, answer };
};
(async () => {
  await until('the window made tall', () => window.innerHeight > 700, 120);
  (await until('the Preferences page in the sidebar', () => document.querySelector('a[href="/preferences"]'), 120)).click();
  await until('the relay section', choice, 60);
  await until('the section settled', settled, 30);
  buttons().find((b) => b.textContent === 'Strict').click();
  await until('strict applied', () => pressed() === 'Strict' && settled(), 30);
  const first = await send('through the local relays');
  log('the first message ' + first.id + ' answered ' + first.answer.status);
  await until('the section says the relays carry it', () => statusLine().startsWith('Through the relays'), 30).catch(async (e) => {
    log('the section read instead: ' + statusLine());
    log('the overlay status answered: ' + (await call('get_overlay_status', {})).body);
    throw e;
  });
  await inView(choice);
  log('through the relays the section reads: ' + statusLine());
  await heldInView(choice, 'the relays photographed');
  const sentAt = Date.now();
  const second = await send('while the relays are stopped');
  log('the second message ' + second.id + ' answered ' + second.answer.status + ' ' + second.answer.body);
  log('the second message was answered after ' + (Date.now() - sentAt) + ' ms');
  const thirdAt = Date.now();
  const third = await send('once more while the relays are stopped');
  log('the third message ' + third.id + ' answered ' + third.answer.status + ' ' + third.answer.body);
  log('the third message was answered after ' + (Date.now() - thirdAt) + ' ms');
  await until('the section says no relay is reachable', () => statusLine().startsWith('No relay is reachable'), 30);
  await inView(choice);
  log('with the relays stopped the section reads: ' + statusLine());
  await heldInView(choice, 'the refusal photographed');
  // The conversation, where the message waits with its notice.
  (await until('the channel in the sidebar', () => document.querySelector('a[href*="$channel"]'), 60)).click();
  const notice = await until('the unsent notice', () => document.querySelector('[data-testid="unsent-notice"]'), 60);
  await until('the notice gives the reason', () => notice.textContent.includes('no relay is reachable'), 30);
  log('the unsent notice reads: ' + notice.textContent);
  // Where the window takes the service for unreached, the bar names strict's reason.
  const bar = await until('the status bar says the service is not reached', () => document.querySelector('[data-testid="offline-status"]'), 20).catch(() => null);
  log('the status bar reads: ' + (bar?.textContent ?? document.querySelector('[data-testid="status-bar"]')?.textContent ?? ''));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/$name.js"
open_unlocked_window "$work/$name" / "$home" VENLOX_DEV_SCRIPT="$work/$name.js"
place_window "$window_pid" 650 880 375 10

# A first message the relays did not carry leaves what the page and the overlay said, and the
# relays' own logs, in the check's output: the work folder goes at the end.
show_relay_path() {
  echo "--- the page's steps and the overlay's lines:"
  cat "$work/$name.out" "$work/$name.err" 2>/dev/null |
    grep -a '\[check\]\|\[overlay\]\|\[ds\]\|strict\|_overlay_mode\|preferences' | tail -n 60 | sed 's/^/  | /'
  echo "--- the relays' logs:"
  tail -n 15 "$work"/relays/relay-*.log 2>/dev/null | sed 's/^/  | /'
}
if saw_step 180 "$name" 'through the relays the section reads'; then still_shot "$name-through-relays"; else shot "$name-stuck"; show_relay_path; fi
check "the first message was sent" logged "$name" '\[check\] the first message [0-9A-Z]* answered 200'
first=$(cat "$work/$name.out" "$work/$name.err" | grep -ao '\[check\] the first message [0-9A-Z]*' | head -1 | sed 's/.* message //')
check "it reached the service once ($first)" within 30 test "$(envelopes_of "${first:-none}")" = 1
check "the section said the relays carry the traffic" \
  logged "$name" "\[check\] through the relays the section reads: Through the relays: Venlox's servers see a relay's address, not yours."

stop_run_relays
check "the relays carried it: their exits counted $(relay_exits)" test "$(relay_exits)" -ge 1
nudge "$window_pid"
# The refusal comes at once: a send that retried the closed road took about a minute, and one
# that waited out each stopped relay's dial, with the circuit of the first message held open
# to one of them, twenty seconds.
refusal='answered [45][0-9][0-9] .*the overlay is in strict mode and no relay circuit is up, so the message would have to go direct'
check "with the relays stopped the send is refused with its reason within 15 s" \
  saw_step 15 "$name" "the second message [0-9A-Z]* $refusal"
check "and the next send is refused within 15 s more" saw_step 15 "$name" "the third message [0-9A-Z]* $refusal"
cat "$work/$name.out" "$work/$name.err" | grep -ao '\[check\] the [a-z]* message was answered after [0-9]* ms' || true
second=$(cat "$work/$name.out" "$work/$name.err" | grep -ao '\[check\] the second message [0-9A-Z]*' | head -1 | sed 's/.* message //')
third=$(cat "$work/$name.out" "$work/$name.err" | grep -ao '\[check\] the third message [0-9A-Z]*' | head -1 | sed 's/.* message //')
check "and nothing of either reached the service ($second, $third)" \
  test -n "$second" -a -n "$third" -a "$(envelopes_of "${second:-none}")" = 0 -a "$(envelopes_of "${third:-none}")" = 0
if saw_step 40 "$name" 'with the relays stopped the section reads'; then still_shot "$name-refused"; else shot "$name-refused-stuck"; fi
check "the section says no relay is reachable, with the reason" \
  logged "$name" '\[check\] with the relays stopped the section reads: No relay is reachable, so nothing is sent; messages wait until one is (.\+)\.'
nudge "$window_pid"
if saw_step 90 "$name" 'the unsent notice reads'; then still_shot "$name-notice"; else shot "$name-notice-stuck"; fi
check "the message's notice says it waits for a relay" \
  logged "$name" '\[check\] the unsent notice reads: .*Strict network privacy is on and no relay is reachable, so this waits rather than going direct'
saw_step 30 "$name" 'the status bar reads' || true
still_shot "$name-status-bar"
grep -ao '\[check\] the status bar reads: .*' "$work/$name.out" "$work/$name.err" | head -1
check "the status bar does not call the service unreached when strict has no relay" \
  bash -c "! cat '$work/$name.out' '$work/$name.err' | grep -aq '\[check\] the status bar reads: offline: showing saved messages'"
cp "$work/$name.out" "$work/$name.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
