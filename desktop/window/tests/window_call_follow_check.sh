#!/usr/bin/env bash
# A newcomer is heard in two real windows at once: alice's and bob's windows (440 Hz and 660 Hz
# microphones, private sound servers, one Xvfb display) are in the voice channel of alice's
# group; alice's window invites carol, whose headless runner (880 Hz) accepts, takes in her
# welcome and joins the call. Nobody takes commits in by hand: her tile comes to show her
# speaking in both windows. A page script in each window writes "[check] ..." lines with the
# moment (milliseconds since the epoch) it saw carol speak; this script follows them and takes
# a screenshot of each step. How soon is a latency: a suite run beside other builds prints it,
# and a measured run (VENLOX_CALL_FOLLOW_RUNS set, as for the headless call-follow check) holds
# it to 3 s.
# Usage: window_call_follow_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools pulseaudio parec Xvfb xdotool convert xwd
mkdir -p "$shots"

start_voice_world
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
start_pulse alice 440
start_pulse bob 660
start_pulse carol 880
start_xvfb 1320x800
alice_pid= bob_pid= carol_pid= carol_in=
trap 'keep_logs; [ -n "$carol_in" ] && exec {carol_in}>&-; end_window "$alice_pid" "$bob_pid"; stop_jobs "$xvfb_pid"; stop_jobs "$carol_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

# The page script both windows run; ROLE picks its part.
driver() {
  cat <<JS
const ROLE = '$1', VOICE = '$voice', GROUP = '$group', ALICE = '$alice', BOB = '$bob', CAROL = '$carol';
$(page_script_helpers)
$(voice_page_helpers)
const voiceLink = () => document.querySelector('a[href="/groups/' + GROUP + '/voice/' + VOICE + '"]');
async function joinChannel() {
  (await until('the voice channel in the sidebar', voiceLink)).click();
  (await until('the Join Voice button', () => button('Join Voice'))).click();
  await until('the own tile', () => tileOf(ROLE === 'alice' ? ALICE : BOB));
}
// Each tile's speaking mark, looked at on every change of the page. On a loaded machine a call's
// audio comes with gaps, and each gap drops a mark for a moment: the marks came and went
// hundreds of times in half a minute, and a moment with both others marked could be shorter
// than a poll's step. That moment is kept as soon as it comes (seen.both), and each mark's
// change is logged, for what a miss leaves to look at.
function watchSpeaking(others) {
  const names = { [ALICE]: 'alice', [BOB]: 'bob', [CAROL]: 'carol' };
  const nameOf = (t) => Object.entries(names).find(([user]) => (t.dataset.identity || '').startsWith('voice-' + user))?.[1] ?? t.dataset.identity;
  const marked = (t) => t.classList.contains('is-speaking');
  const marks = new Map();
  const seen = { both: false, speaking: 0, of: 0 };
  const look = () => {
    for (const t of tiles()) {
      const name = nameOf(t);
      if (marks.get(name) === marked(t)) continue;
      marks.set(name, marked(t));
      log('mark: ' + name + (marked(t) ? ' speaking' : ' quiet') + ' at ' + Date.now());
    }
    if (seen.both) return;
    const now = others();
    seen.speaking = now.filter(marked).length;
    seen.of = now.length;
    seen.both = seen.of === 2 && seen.speaking === 2;
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  look();
  return seen;
}
async function main() {
  await until('the voice channel in the sidebar', voiceLink, 120);
  await closePanel();
  if (ROLE === 'bob') await until('alice in the channel', () => all('[data-testid="voice-members-' + VOICE + '"] li').length === 1, 120);
  await joinChannel();
  await until('two tiles', () => tiles().length === 2, 120);
  // The sidebar's voice panel names the channel, in the owner's window as in the member's.
  const panelName = () => document.querySelector('[data-testid="voice-panel"] .voice-panel-channel')?.textContent;
  await until('the voice panel naming the channel', () => panelName() === 'Talk', 30).catch(() => {});
  log(ROLE + "'s voice panel names the channel: " + panelName());
  log(ROLE + ' sees two tiles');
  if (ROLE === 'alice') {
    // Carol is invited once the check has photographed the two of them alone.
    await heldUntilChecked('the photograph of alice and bob');
    const invited = await fetch('ipc://localhost/send_group_invite', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ groupId: GROUP, inviterId: ALICE, inviteeIdentifier: CAROL }),
    });
    log('alice invited carol: ' + invited.status);
  }
  await until('carol on the stage', () => tileOf(CAROL), 120);
  // Each of the three speaks without a pause, so both other tiles come to show it at once.
  const others = () => tiles().filter((t) => t !== tileOf(ROLE === 'alice' ? ALICE : BOB));
  const seen = watchSpeaking(others);
  log(ROLE + ' sees carol\\'s tile at ' + Date.now());
  await until('carol speaking', () => tileOf(CAROL)?.classList.contains('is-speaking'), 60);
  log(ROLE + ' sees carol speaking at ' + Date.now());
  await until('both others speaking', () => seen.both, 30).catch(() => {});
  log(ROLE + ' still sees ' + seen.speaking + ' of ' + seen.of + ' others speaking');
}
main().catch((e) => log('stopped: ' + e.message));
JS
}
driver alice >"$work/alice.js"
driver bob >"$work/bob.js"

open_alice_and_bob_windows

step 120 alice 'alice sees two tiles'
step 120 bob 'bob sees two tiles' follow-two-windows-in-call
# Each window wrote its panel's name before its two tiles.
step 5 alice "alice's voice panel names the channel: Talk"
step 5 bob "bob's voice panel names the channel: Talk"
nudge "$alice_pid"
step 60 alice 'alice invited carol: 200'

# carol, headless, accepts, takes in her welcome and joins.
mkfifo "$work/carol.in"
env "$(pulse_env carol)" VENLOX_DATA_DIR="$carol_data" "$invoke" --batch <"$work/carol.in" >"$work/carol.out" 2>"$work/carol.err" &
carol_pid=$!
exec {carol_in}>"$work/carol.in"
carol_says() { printf '%s\n' "$@" >&"$carol_in"; }
carol_says 'get_session {}' "unlock {\"userId\":\"$carol\",\"pin\":\"1234\"}" "get_pending_invites {\"userId\":\"$carol\"}"
invite=$(answer "$work/carol.out" 3 | jq -r '.ok[0].id')
check "carol has alice's invite ($invite)" test -n "$invite" -a "$invite" != null
carol_says "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$carol\"}" "poll_mls_welcomes {\"userId\":\"$carol\"}" \
  'subscribe_voice_events {"onEvent":1}' \
  "connect_rooms {\"roomIds\":[\"$group\"],\"userId\":\"$carol\",\"username\":\"carol\"}" \
  "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$carol\",\"displayName\":\"carol\",\"audioProcessing\":$apm_off,\"groupId\":\"$group\"}"
joined=$(answer "$work/carol.out" 8)
joined_at=$(date +%s%3N)
check "carol joins ($joined)" test "$joined" = '{"ok":null}'
step 30 alice "alice sees carol's tile"
step 30 bob "bob sees carol's tile"
step 30 alice 'alice sees carol speaking' follow-alice-sees-carol-speaking
step 30 bob 'bob sees carol speaking' follow-bob-sees-carol-speaking
seen_at() { cat "$work/$1.out" "$work/$1.err" | grep -o "\[check\] $1 sees carol speaking at [0-9]*" | grep -o '[0-9]*$' | head -1; }
for name in alice bob; do
  at=$(seen_at "$name")
  if [ -n "${VENLOX_CALL_FOLLOW_RUNS:-}" ]; then
    check "$name's window shows carol speaking within 3 s of her join ($(( ${at:-0} - joined_at )) ms)" \
      test -n "$at" -a "$(( ${at:-0} - joined_at ))" -le 3000
  else
    echo "  ($name's window showed carol speaking $(( ${at:-0} - joined_at )) ms after her join)"
  fi
done
step 30 alice 'alice still sees 2 of 2 others speaking' follow-three-in-call
step 30 bob 'bob still sees 2 of 2 others speaking'
grep -ho '\[check\] \(timed out\|stopped\).*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | head -5
carol_says 'leave_voice_channel {}' 'wait 1'
exec {carol_in}>&-
carol_in=
wait "$carol_pid"
echo "$failures failure(s)"
test "$failures" -eq 0
