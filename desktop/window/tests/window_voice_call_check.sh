#!/usr/bin/env bash
# The voice interface in two real windows under one Xvfb display: alice's and bob's, each with
# its own data folder and private sound server (alice's microphone plays 440 Hz, bob's 660 Hz),
# the testbed and the room server beside it. A page script in each window drives the interface
# as a user would (clicks, hovers, the volume slider) and writes "[check] ..." lines; this
# script follows those lines, measures what alice's speaker plays, works the room server and
# takes a screenshot of each step. Run by hand.
# Usage: window_voice_call_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
mkdir -p "$shots"

# The voice world, the direct conversation the calls start from, the sound servers and the display.
start_call_world 1320x800

# The page script both windows run; ROLE picks its part.
driver() {
  cat <<JS
const ROLE = '$1', VOICE = '$voice', GROUP = '$group', DM = '$dm', PEER = '$2';
$(page_script_helpers)
$(voice_page_helpers)
// The router keeps its history in memory: the page shown is read from the page itself.
const at = () => {
  const stage = document.querySelector('[data-testid="voice-stage"]');
  if (stage) return stage.dataset.mode === 'call' ? '/call/' + stage.dataset.channel.slice('call-'.length) : '/voice/' + stage.dataset.channel;
  if (document.querySelector('[data-testid="incoming-call-page"]')) return '/incoming-call/';
  if (document.querySelector('[data-testid="dm-page"]')) return '/dms/' + DM;
  return document.querySelector('.page-title')?.textContent?.trim() || 'another page';
};
const press = async (what, find) => (await until('the ' + what + ' button', find)).click();
// The interface's commands, as they go out and as their answers come back, counted by name:
// what a hover or a page warmed up is known from its answer, not guessed from a pause.
const sent = {}, answered = {};
const pageFetch = window.fetch.bind(window);
window.fetch = async (input, init) => {
  const url = String(input instanceof Request ? input.url : input);
  const command = url.startsWith('ipc://localhost/') ? decodeURIComponent(url.slice('ipc://localhost/'.length)) : null;
  if (command) sent[command] = (sent[command] || 0) + 1;
  try {
    return await pageFetch(input, init);
  } finally {
    if (command) answered[command] = (answered[command] || 0) + 1;
  }
};
const inFlight = (command) => (sent[command] || 0) - (answered[command] || 0);
const answersOf = (command) => answered[command] || 0;
// The incoming call's page once it names the caller and the call.
const incomingShown = () => at().startsWith('/incoming-call/') && document.querySelector('.incoming-call-name')?.textContent &&
  document.querySelector('.incoming-call-line')?.textContent;
const voiceLink = () => document.querySelector('a[href="/groups/' + GROUP + '/voice/' + VOICE + '"]');
const dmLink = () => document.querySelector('a[href="/dms/' + DM + '"]');
async function openVoiceChannel() {
  const link = await until('the voice channel in the sidebar', voiceLink);
  const warmed = answersOf('prepare_voice_connection');
  link.focus();
  link.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
  // The hover warms the connection up; the click comes once that has been answered.
  await until('the hover\'s warm-up answered', () => answersOf('prepare_voice_connection') > warmed, 30);
  link.click();
  await until('the voice channel page', () => at().endsWith('/voice/' + VOICE));
}
async function joinChannel() {
  await press('Join Voice', () => button('Join Voice'));
  await until('the own tile', () => tileOf(ROLE === 'alice' ? '$alice' : '$bob'));
}
async function call() {
  (await until('the conversation in the sidebar', dmLink)).click();
  await until('the conversation page', () => at() === '/dms/' + DM);
  await press('call', () => document.querySelector('[data-testid="dm-call"]'));
  await until('the call page', () => at().startsWith('/call/'), 20);
}
function setVolume(user, value) {
  const slider = tileOf(user).querySelector('input[type="range"]');
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  set.call(slider, String(value));
  slider.dispatchEvent(new Event('input', { bubbles: true }));
  slider.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
}
async function alice() {
  await until('the voice channel in the sidebar', voiceLink, 120);
  await closePanel();
  await openVoiceChannel();
  await until('the empty channel', () => text().includes('No one in this channel') && button('Join Voice'));
  log('alice sees "No one in this channel" and "Join Voice"');
  await joinChannel();
  await until('the Leave button', () => button('Leave'));
  log('alice is in: her tile and "Leave"');
  await until('two tiles', () => tiles().length === 2, 120);
  log('alice sees two tiles');
  await until('bob muted', () => tileOf(PEER)?.textContent.includes('Muted'));
  log('alice sees bob "Muted"');
  await until('bob unmuted', () => !tileOf(PEER)?.textContent.includes('Muted'));
  log('alice hears bob at full volume');
  await heldUntilChecked('the check measuring bob at full volume');
  setVolume(PEER, 0);
  log('alice turned bob down to 0');
  await heldUntilChecked('the check measuring bob at 0');
  const members = await until('both in the sidebar', () => {
    const rows = all('[data-testid="voice-members-' + VOICE + '"] li');
    return rows.length === 2 && rows;
  });
  log('the sidebar lists ' + members.map((r) => r.textContent.trim()).join(' and ') + ' under the voice channel');
  setVolume(PEER, 1);
  await press('Mute', () => document.querySelector('[data-mic-state="live"]'));
  await until('bob gone', () => tiles().length === 1, 60);
  log('bob left: alice sees one tile');
  await press('Leave', () => button('Leave'));
  await until('out of the channel', () => button('Join Voice'));

  // The first call, accepted.
  await call();
  log('alice calls bob: ' + at());
  await until('bob on the call', () => tiles().length === 2, 60);
  log('alice is on ' + at() + ' with two tiles');
  await until('the call ended', () => !at().startsWith('/call/'), 60);
  log('bob hung up: alice left the call page for ' + at());
  await heldUntilChecked('bob back from the first call');

  // The second call, declined.
  await call();
  log('alice calls bob again: ' + at());
  await until('the call page gone after the decline', () => !at().startsWith('/call/'), 30);
  log('bob declined: alice shows no call page (' + at() + ')');
  await heldUntilChecked('bob back from the declined call');

  // The third call, unanswered.
  await call();
  log('alice calls a third time: ' + at());
  const started = Date.now();
  await until('the unanswered call hung up', () => !at().startsWith('/call/'), 60);
  log('the unanswered call hung up after ' + Math.round((Date.now() - started) / 1000) + ' s');
  await heldUntilChecked('the third call withdrawn from bob');

  // Both in the channel while the room server goes away and comes back, then the room deleted.
  await openVoiceChannel();
  await joinChannel();
  await until('two tiles again', () => tiles().length === 2, 120);
  log('alice and bob are in the channel again');
  const attempt = await until('reconnecting', () => text().match(/Reconnecting… \\(attempt \\d+\\)/)?.[0], 120);
  log('alice shows "' + attempt + '"');
  await until('the tiles back', () => !text().includes('Reconnecting') && tiles().length === 2, 120);
  log('alice shows the tiles again');
  // bob removed from the group (before the room goes, so no connection of his is prepared since).
  const removed = await fetch('ipc://localhost/remove_member_from_group', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ groupId: GROUP, userId: PEER, requesterId: '$alice' }),
  });
  log('alice removed bob from the group: ' + removed.status);
  const ended = await until('the call ended by the room', () => button('Join Voice') && document.querySelector('.voice-notice.danger')?.textContent, 60);
  log('the deleted room ended the call: "' + ended + '" and "Join Voice"');
}
async function bob() {
  await until('the voice channel in the sidebar', voiceLink, 120);
  await closePanel();
  await until('alice in the channel', () => all('[data-testid="voice-members-' + VOICE + '"] li').length === 1, 120);
  await openVoiceChannel();
  log('bob hovered and opened the channel');
  await joinChannel();
  await until('two tiles', () => tiles().length === 2, 60);
  log('bob sees two tiles');
  await heldUntilChecked('the check counting the sounds before the mute');
  await press('Mute', () => document.querySelector('[data-mic-state="live"]'));
  log('bob muted');
  await heldUntilChecked('alice seeing bob muted');
  await press('Unmute', () => document.querySelector('[data-mic-state="muted"]'));
  log('bob unmuted');
  await until('alice muted', () => tileOf(PEER)?.textContent.includes('Muted'), 60);
  await press('Leave', () => button('Leave'));
  await until('out of the channel', () => button('Join Voice'));
  log('bob left the channel');

  // The first call: accepted, then hung up here.
  await until('the incoming call', () => incomingShown() && text().includes('Incoming call'), 60);
  log('bob sees "' + document.querySelector('.incoming-call-page h1').textContent + '": ' + document.querySelector('.incoming-call-name').textContent + ' ' + document.querySelector('.incoming-call-line').textContent);
  await heldUntilChecked('the photograph of the incoming call');
  await press('Accept', () => button('Accept'));
  await until('on the call', () => at().startsWith('/call/') && tiles().length === 2, 60);
  log('bob is on ' + at() + ' with two tiles');
  await heldUntilChecked('alice on the call');
  await press('Hang up', () => button('Hang up'));
  await until('the call page left', () => !at().startsWith('/call/'), 30);
  log('bob hung up and left the call page for ' + at());

  // The second call, declined.
  await until('the second incoming call', () => incomingShown() && button('Decline'), 60);
  await press('Decline', () => button('Decline'));
  log('bob declined');
  // The declined call's page goes before the next call is looked for.
  await until('the declined call\'s page gone', () => !at().startsWith('/incoming-call/'), 30);

  // The third call rings unanswered until the caller gives up.
  await until('the third incoming call', () => at().startsWith('/incoming-call/') && button('Accept'), 60);
  log('bob lets the third call ring');
  await until('the third call withdrawn', () => !at().startsWith('/incoming-call/'), 60);
  log('the third call was withdrawn: ' + at());

  // Back in the channel with alice for the room server's troubles.
  await until('alice in the channel', () => all('[data-testid="voice-members-' + VOICE + '"] li').length === 1, 120);
  await openVoiceChannel();
  await joinChannel();
  await until('two tiles again', () => tiles().length === 2, 60);
  log('bob is in the channel with alice again');
  await until('reconnecting', () => text().includes('Reconnecting'), 120);
  await until('the tiles back', () => !text().includes('Reconnecting') && tiles().length === 2, 120);
  log('bob shows the tiles again');
  await until('the call ended', () => button('Join Voice'), 90);
  log('bob is out of the call: "' + (document.querySelector('.voice-notice.danger')?.textContent ?? '') + '"');

  // Removed from the group while on its voice channel page: the join is refused.
  // The service refusing bob the channel's participant list tells the script he was removed.
  for (let i = 0; i < 120; i++) {
    const listed = await fetch('ipc://localhost/list_voice_participants', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ channelId: VOICE }),
    });
    if (!listed.ok) break;
    await sleep(1000);
  }
  log('bob was removed from the group');
  // The page's warm-up for the channel is refused now too, so the join asks for a token itself
  // once no warm-up is on its way.
  await until('the page\'s warm-up answered', () => inFlight('prepare_voice_connection') === 0, 60);
  await press('Join Voice', () => button('Join Voice'));
  const refused = await until('the refusal', () => document.querySelector('.voice-notice.danger')?.textContent, 60);
  await until('the join offered again', () => button('Join Voice'));
  log('bob\'s join was refused: "' + refused + '" and "Join Voice" again');
}
(ROLE === 'alice' ? alice() : bob()).catch((e) => log('stopped: ' + e.message));
JS
}
driver alice "$bob" >"$work/alice.js"
driver bob "$alice" >"$work/bob.js"

open_alice_and_bob_windows
shot voice-two-windows

step 60 alice 'alice sees "No one in this channel" and "Join Voice"' voice-alice-empty-channel
step 60 alice 'alice is in: her tile and "Leave"' voice-alice-joined
step 120 bob 'bob hovered and opened the channel'
step 60 alice 'alice sees two tiles' voice-two-tiles
step 60 bob 'bob sees two tiles'
# The hover prepared bob's connection: his window asked for it before any join, and the
# testbed minted the channel's tokens (alice's preparation and bob's).
first_of() { grep -n -m1 -- "$2" "$work/$1.err" | cut -d: -f1; }
prepared_at=$(first_of bob '\[bridge\] prepare_voice_connection -> 200')
joined_at=$(first_of bob '\[bridge\] join_voice_channel')
check "bob's window prepared the connection (log line ${prepared_at:-none}) before joining (line ${joined_at:-none})" \
  test -n "$prepared_at" -a -n "$joined_at" -a "${prepared_at:-0}" -lt "${joined_at:-0}"
tokens=$(jq -r 'select(.path == "/v1/livekit/token") | .body' "$work/testbed/requests.jsonl" | grep -c "$voice")
check "the testbed logged the prepared tokens of the channel ($tokens)" test "$tokens" -ge 2
sounds() { cat "$work/bob.out" "$work/bob.err" | grep -c '\[bridge\] play_sfx -> 200'; }
sounds_before=$(sounds)
nudge "$bob_pid"
step 60 bob 'bob muted'
step 60 alice 'alice sees bob "Muted"' voice-bob-muted
nudge "$bob_pid"
check "bob's window played a sound for his mute ($sounds_before, then $(sounds) sounds)" test "$(sounds)" -gt "$sounds_before"
step 60 alice 'alice hears bob at full volume'
# Each level is measured once the speaker has settled on it.
tone_until alice 660 's > 0.3' 30
full=$(tone_share alice 660 3)
nudge "$alice_pid"
step 30 alice 'alice turned bob down to 0' voice-bob-volume-zero
tone_until alice 660 's < 0.05' 15
silenced=$(tone_share alice 660 3)
nudge "$alice_pid"
check "bob's tone on alice's speaker: $full at full volume, $silenced at 0" python3 -c "import sys; sys.exit(not ($full > 0.3 and $silenced < 0.05))"
step 60 alice 'the sidebar lists' voice-sidebar-members
grep -ho '\[check\] the sidebar lists.*' "$work/alice.out" "$work/alice.err" | head -1
step 60 alice 'bob left: alice sees one tile' voice-bob-left

step 60 alice 'alice calls bob:' voice-call-ringing
step 60 bob 'bob sees "Incoming call"' voice-incoming-call
grep -ho '\[check\] bob sees "Incoming call".*' "$work/bob.out" "$work/bob.err" | head -1
nudge "$bob_pid"
step 60 bob 'bob is on /call/' voice-call-bob
step 60 alice 'alice is on /call/' voice-call-both
nudge "$bob_pid"
step 60 bob 'bob hung up and left the call page'
step 60 alice 'bob hung up: alice left the call page' voice-call-hung-up
nudge "$alice_pid"

step 60 alice 'alice calls bob again:'
step 60 bob 'bob declined'
step 60 alice 'bob declined: alice shows no call page' voice-call-declined
nudge "$alice_pid"

step 60 alice 'alice calls a third time:' voice-call-unanswered-ringing
step 90 alice 'the unanswered call hung up after' voice-call-unanswered-ended
grep -ho '\[check\] the unanswered call hung up after.*' "$work/alice.out" "$work/alice.err" | head -1
withdrawals() { jq -r 'select(.path == "/v1/livekit/send-data") | .body' "$work/testbed/requests.jsonl" | grep '"type":"call_canceled"' | grep -c "\"room\":\"inbox-$1\".*\"user_id\":\"$2\""; }
check "bob's decline went to alice's inbox ($(withdrawals "$alice" "$bob") post)" test "$(withdrawals "$alice" "$bob")" -ge 1
check "alice's hang-up of the unanswered call sent cancel_call to bob's inbox ($(withdrawals "$bob" "$alice") post)" \
  test "$(withdrawals "$bob" "$alice")" -ge 1
step 60 bob 'the third call was withdrawn'
nudge "$alice_pid"

step 120 alice 'alice and bob are in the channel again' voice-together-again
step 60 bob 'bob is in the channel with alice again'
# The room server killed, and started again on its port once a second attempt shows.
kill -9 "$sfu_pid"; wait "$sfu_pid" 2>/dev/null
step 90 alice 'alice shows "Reconnecting… (attempt' voice-reconnecting
rm -f "$work/sfu-ports.json"
"$sfu" --state-dir "$work/testbed" --port-file "$work/sfu-ports.json" >>"$work/sfu.out" 2>>"$work/sfu.err" &
sfu_pid=$!
grep -ho '\[check\] alice shows "Reconnecting[^"]*"' "$work/alice.out" "$work/alice.err" | head -1
step 120 alice 'alice shows the tiles again' voice-reconnected
step 60 bob 'bob shows the tiles again'
step 60 alice 'alice removed bob from the group: 200'
# The room goes once the service holds bob out of the group, so that whatever his window asks
# for the channel from then on is refused.
bob_removed() {
  test "$(control /_test/ds/world | jq --arg g "$group" --arg b "$bob" '[.groups[] | select(.group.id == $g) | .members[]? | select(.user_id == $b)] | length')" -eq 0
}
check "the service holds bob out of the group" within 30 bob_removed
sfu_control /_test/sfu/delete-room -H 'content-type: application/json' --data-binary "{\"room\":\"$voice\"}" >/dev/null
step 60 alice 'the deleted room ended the call' voice-room-deleted
grep -ho '\[check\] the deleted room ended the call.*' "$work/alice.out" "$work/alice.err" | head -1
step 90 bob 'bob is out of the call'
grep -ho '\[check\] bob is out of the call.*' "$work/bob.out" "$work/bob.err" | head -1
step 120 bob "bob's join was refused" voice-not-member
grep -ho "\[check\] bob's join was refused.*" "$work/bob.out" "$work/bob.err" | head -1

grep -ho '\[check\] \(timed out\|stopped\).*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | head -5
echo "$failures failure(s)"
test "$failures" -eq 0
