#!/usr/bin/env bash
# The window plays the ping of a new message: bob's window under Xvfb, signed in and unlocked,
# sounds left at their default (allowed), shows the group's second channel while alice writes
# in the first; the private sound server's monitor records what the window played, and a
# screenshot shows the unread mark of the first channel.
# Usage: window_sound_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"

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
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pacat --playback --format=s16le --rate=48000 --channels=2 --latency-msec=20 </dev/zero 2>/dev/null &
keeper_pid=$!

start_xvfb
trap 'kill $window_pid $keeper_pid $pulse_pid $xvfb_pid 2>/dev/null; stop_testbed; rm -rf "$work"' EXIT

mkdir -p "$work/run" && chmod 700 "$work/run"
open_unlocked_window "$work/window" "/groups/$group/channels/$second" "$work/pulse-home"
sleep 6
# The second channel, in the sidebar of the window as it opens (1280x800 screen).
DISPLAY=$display xdotool mousemove 389 341 click 1
sleep 3
xwd -root -silent -display "$display" -out "$work/before.xwd" && convert "$work/before.xwd" "$shots/before-message.png"

parec --device=sfx_sink.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=10 >"$work/window.raw" &
recorder=$!
sleep 1.5
# Alice writes from a session connected to the group's room, as her window would: the send's
# notice reaches bob's window over the room.
message_id=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .)
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_realtime {"onEvent":1}' \
  "connect_rooms {\"roomIds\":[\"$group\",\"inbox-$alice\"],\"userId\":\"$alice\",\"username\":\"alice\"}" 'wait 3' \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"hello bob\",\"messageId\":\"$message_id\",\"attachments\":[]}" \
  'wait 4' | VENLOX_DATA_DIR=$alice_data "$invoke" --batch >"$work/alice.out" 2>>"$work/batch.err"
check "alice's message is sent" grep -q "\"id\":\"$message_id\"" "$work/alice.out"
check "the window asks for the ping" wait_for_line 30 '\[bridge\] play_sfx -> 200' "$work/window.err"
sleep 2
kill "$recorder"; wait "$recorder" 2>/dev/null
xwd -root -silent -display "$display" -out "$work/after.xwd" && convert "$work/after.xwd" "$shots/after-message.png"
python3 - "$work/window.raw" >"$work/window.txt" <<'PY'
import array, sys
raw = open(sys.argv[1], 'rb').read()
d = array.array('h'); d.frombytes(raw[: len(raw) // 4 * 4])
loud = [i for i in range(0, len(d), 2) if abs(d[i]) > 64]
print(f"{(loud[-1] - loud[0]) // 2 * 1000 // 48000 if loud else 0}")
PY
sound_ms=$(cat "$work/window.txt")
echo "the monitor recorded $sound_ms ms of sound"
check "the monitor recorded a ping (about 285 ms, got $sound_ms)" test "$sound_ms" -ge 200 -a "$sound_ms" -le 320
grep -E '\[bridge\] (play_sfx|unlock|get_session)' "$work/window.err" | head -5
grep -E '\[sfx\]' "$bob_data"/servers/*/logs/venlox.log "$bob_data"/logs/venlox.log 2>/dev/null | tail -3

echo "$failures failure(s)"
test "$failures" -eq 0
