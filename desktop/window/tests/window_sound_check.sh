#!/usr/bin/env bash
# The window plays the ping of a new message: bob's window under Xvfb, signed in and unlocked,
# sounds left at their default (allowed), shows the group's second channel while alice writes
# in the first from a runner in the group's room; the private sound server's monitor records
# what the window played, and the page reports the first channel's unread mark. Screenshots
# show the window before the message and with the mark.
# Usage: window_sound_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/voice_pulse.sh"
need_tools pulseaudio pactl parec pacat Xvfb xdotool xwd convert dbus-run-session jq

start_with_bob_in_alice_group
check "bob joins the group (${joined[0]})" test "${joined[0]}" = '{"ok":null}'
reply=$(batch_as "$alice_data" "$alice" "create_channel {\"groupId\":\"$group\",\"name\":\"second\",\"creatorId\":\"$alice\"}")
second=$(jq -r '.ok.id // empty' <<<"$reply")
check "alice adds a second channel ($second)" test -n "$second"

# The private sound server, its null sink the default, a stream of silence keeping it awake.
export PULSE_RUNTIME_PATH=$work/pulse-run PULSE_STATE_PATH=$work/pulse-state
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH" "$work/pulse-home"
socket=$PULSE_RUNTIME_PATH/native
printf 'load-module module-native-protocol-unix socket=%s auth-anonymous=1\nload-module module-null-sink sink_name=sfx_sink format=s16le rate=48000 channels=2\nset-default-sink sfx_sink\n' \
  "$socket" >"$work/server.pa"
HOME=$work/pulse-home pulseaudio -n -F "$work/server.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
  2>"$work/pulse.log" &
pulse_pid=$!
export PULSE_SERVER=unix:$socket
server_answers() { pactl info >/dev/null 2>&1; }
check "the sound server answers" within 30 server_answers
pacat --playback --format=s16le --rate=48000 --channels=2 --latency-msec=20 </dev/zero 2>/dev/null &
keeper_pid=$!
window_pid= recorder= alice_pid= alice_in=
start_xvfb
trap '[ -n "$alice_in" ] && exec {alice_in}>&-; end_window "$window_pid"; stop_jobs "$recorder" "$keeper_pid" "$pulse_pid" "$xvfb_pid"; stop_jobs "$alice_pid"; stop_testbed; rm -rf "$work"' EXIT

{ page_script_helpers; cat <<JS
const GENERAL = '$channel', SECOND = '$second';
JS
  cat <<'JS'
const channelLink = (id) => document.querySelector('a.sidebar-channel[data-id="' + id + '"]');
(async () => {
  (await until('#second in the sidebar', () => channelLink(SECOND), 120)).click();
  await until('#second open', () => channelLink(SECOND)?.classList.contains('is-active'));
  log('bob is on #second, #general marked ' + (channelLink(GENERAL)?.querySelector('.badge')?.textContent ?? 'nothing'));
  const badge = await until('the unread mark of #general', () => channelLink(GENERAL)?.querySelector('.badge'), 120);
  log('#general shows ' + badge.textContent + ' unread');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/window.js"

mkdir -p "$work/run" && chmod 700 "$work/run"
open_unlocked_window "$work/window" "/groups/$group/channels/$second" "$work/pulse-home" VENLOX_DEV_SCRIPT="$work/window.js"
check "the window is placed" within 30 place_window "$window_pid" 1280 800 0 0
step 120 window 'bob is on #second, #general marked nothing'
# members_in <room>: how many the room server holds in that room.
members_in() { control /_test/sfu/rooms | jq --arg r "$1" '[.rooms[] | select(.name == $r) | .participants[]] | length'; }
room_holds_now() { test "$(members_in "$1")" = "$2"; }
check "bob's window is in the group's room" within 120 room_holds_now "$group" 1
still_shot before-message

parec --device=sfx_sink.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=10 >"$work/window.raw" &
recorder=$!
check "the monitor is being recorded" within 30 recording_started
# Alice writes from a runner in the group's room, as her window would: the send's notice
# reaches bob's window over the room. Her runner stays in the room until the window pinged.
message_id=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .)
mkfifo "$work/alice.in"
VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>>"$work/batch.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_realtime {"onEvent":1}' \
  "connect_rooms {\"roomIds\":[\"$group\",\"inbox-$alice\"],\"userId\":\"$alice\",\"username\":\"alice\"}" >&"$alice_in"
connected=$(answer "$work/alice.out" 4)
check "alice's runner connects to the rooms ($connected)" test "$connected" = '{"ok":null}'
check "the group's room holds bob's window and alice" within 60 room_holds_now "$group" 2
# pings: the window's asks for a sound so far; the message's is the next one.
pings() { grep -c '\[bridge\] play_sfx -> 200' "$work/window.err"; }
pings_before=$(pings)
pinged() { [ "$(pings)" -gt "$pings_before" ]; }
printf '%s\n' "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"hello bob\",\"messageId\":\"$message_id\",\"attachments\":[]}" >&"$alice_in"
sent=$(answer "$work/alice.out" 5)
check "alice's message is sent (${sent:0:120})" grep -q "\"id\":\"$message_id\"" <<<"$sent"
check "the window asks for the ping (after $pings_before sounds before)" within 60 pinged
step 60 window '#general shows 1 unread'
exec {alice_in}>&-
alice_in=
wait "$alice_pid"
alice_pid=

check "the monitor recorded the ping to its end" sound_recorded 30 "$work/window.raw" 2 64
kill "$recorder"; wait "$recorder" 2>/dev/null
recorder=
still_shot after-message
played=$(sound_heard_ms "$work/window.raw" 2 64)
echo "the monitor recorded ${played:-no} ms of sound"
check "the monitor recorded a ping (about 285 ms, got ${played:-none})" test "${played:-0}" -ge 200 -a "${played:-0}" -le 320
grep -E '\[bridge\] (play_sfx|unlock|get_session)' "$work/window.err" | head -5
grep -ho '\[check\] \(timed out\|stopped\).*' "$work/window.out" "$work/window.err" | head -3
cp "$work/window.out" "$work/window.err" "$shots/" 2>/dev/null

echo "$failures failure(s)"
test "$failures" -eq 0
