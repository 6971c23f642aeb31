#!/usr/bin/env bash
# Screen sharing end to end: alice and bob (two runner processes, each with a private
# PulseAudio server) in the voice call of alice's group on the stand-in room server. alice's
# screen is a private Xvfb of 1280×720 with a ticking clock on it, which the capture helper reads; bob's page is a frame
# socket reader. alice starts a share: she is told it started at 1280×720, bob that her screen
# video started, and his reader gets its frames under that key. bob hides the video: the room
# server stops forwarding it to him. alice stops: both are told and no helper is left. The
# helper killed mid-share ends the share with one sentence, and a new start works. Leaving the
# call while sharing stops the share first; outside a call a start launches nothing.
# Usage: invoke_screenshare_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
#        <venlox-testbed-frame-reader> <venlox-capture-linux>
set -uo pipefail
command -v pulseaudio >/dev/null || { echo "no PulseAudio here"; exit 77; }
command -v Xvfb >/dev/null && command -v xclock >/dev/null || { echo "no Xvfb or xclock here"; exit 77; }
frame_reader=$4
capture_helper=$5
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/voice_pulse.sh"
source "$(dirname "$0")/call_runners.sh"

xvfb_pid=
clock_pid=
reader_pid=
trap 'exec {alice_in}>&- {bob_in}>&- 2>/dev/null; stop_jobs "$reader_pid" "$clock_pid" "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

# alice's screen.
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp -noreset >"$work/xvfb.display" 2>"$work/xvfb.err" &
xvfb_pid=$!
within 10 test -s "$work/xvfb.display" || true
display=":$(head -n1 "$work/xvfb.display")"
[ "$display" != ":" ] || { echo "Xvfb did not start"; cat "$work/xvfb.err"; exit 77; }
# A clock whose hand moves every second: the helper sends a picture when the screen changes.
xclock -display "$display" -update 1 -geometry 300x300+0+0 >/dev/null 2>&1 &
clock_pid=$!

start_voice_world

start_pulse alice 440
start_pulse bob 660
mkdir -p "$work/alice-tmp"
mkfifo "$work/alice.in" "$work/bob.in"
# The helper captures alice's X screen; no session bus or Wayland display points it elsewhere.
env "$(pulse_env alice)" VENLOX_DATA_DIR="$alice_data" DISPLAY="$display" XDG_SESSION_TYPE= WAYLAND_DISPLAY= \
  TMPDIR="$work/alice-tmp" VENLOX_CAPTURE_BIN="$capture_helper" \
  "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
env "$(pulse_env bob)" VENLOX_DATA_DIR="$bob_data" "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_pid=$!
exec {bob_in}>"$work/bob.in"
bob_log() { cat "$bob_data"/servers/*/logs/venlox.log "$bob_data"/logs/venlox.log 2>/dev/null; }
frames_to_bob() {  # the frames the room server sent on of alice's screen track (bob is its one subscriber)
  sfu_control /_test/sfu/tracks | tee "$work/tracks.json" |
    jq '[.tracks[] | select(.source == "screen_share") | .subscribers[] | .frames_out] | add // 0'
}
paused_for_bob() { jq -e '[.tracks[] | select(.source == "screen_share") | .subscribers[] | .disabled] == [true]' "$work/tracks.json" >/dev/null; }
sound_to_bob() {  # the frames of alice's microphone (her screen's publisher) the room server sent on to bob
  sfu_control /_test/sfu/tracks | jq '.tracks as $tracks | [$tracks[] | select(.source == "screen_share") | .publisher] as $alice
    | [$tracks[] | select(.source == "microphone" and (.publisher | IN($alice[]))) | .subscribers[] | .frames_out] | add // 0'
}

to_alice 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_screen_share_events {"onEvent":1}' \
  'start_screen_share {}'
check "outside a call the start fails ($(answer "$work/alice.out" 4))" \
  test "$(answer "$work/alice.out" 4)" = '{"error":"not in a voice channel — join voice first"}'
check "and launches no helper" no_helper
check "and leaves no socket file" test -z "$(ls -A "$work/alice-tmp")"

to_alice "$(join_line "$alice" alice)"
check "alice joins ($(answer "$work/alice.out" 5))" test "$(answer "$work/alice.out" 5)" = '{"ok":null}'
to_bob 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" 'subscribe_screen_share_events {"onEvent":1}' \
  "$(join_line "$bob" bob)" 'screenshare_ws_url {}'
check "bob joins ($(answer "$work/bob.out" 4))" test "$(answer "$work/bob.out" 4)" = '{"ok":null}'
ws_url=$(answer "$work/bob.out" 5 | jq -r .ok)
check "bob's frame socket address ($ws_url)" test "${ws_url#ws://127.0.0.1:}" != "$ws_url"
apart_from_runners "$frame_reader" "$ws_url" 40 >"$work/bob.frames" 2>"$work/bob.frames.err" &
reader_pid=$!

to_alice 'start_screen_share {}'
check "alice's start answers null ($(answer "$work/alice.out" 6))" test "$(answer "$work/alice.out" 6)" = '{"ok":null}'
check "alice is told her share started at 1280×720" \
  saw "$work/alice.out" '.type == "local_started" and .width == 1280 and .height == 720'
check "bob is told alice's screen started at 1280×720" \
  saw "$work/bob.out" ".type == \"remote_started\" and .source == \"screen\" and .width == 1280 and .height == 720 and (.identity | startswith(\"voice-$alice\"))"
key=$(events "$work/bob.out" | jq -r 'select(.type == "remote_started") | .track_key' | head -n1)
frames_under_key() { [ "$(jq -s --arg k "$key" '[.[] | select(.key == $k)] | length' "$work/bob.frames")" -ge 5 ]; }
check "bob's reader gets frames under $key" within 20 frames_under_key
check "every frame message holds its layout" test "$(jq -s '[.[] | select(has("error"))] | length' "$work/bob.frames")" = 0
check "one helper runs ($(helpers))" test "$(helpers | wc -w)" = 1

flowing_before=$(frames_to_bob)
forwarded_more() { [ "$(frames_to_bob)" -gt "$flowing_before" ]; }
check "the room server forwards alice's screen to bob (from $flowing_before frames)" within 20 forwarded_more
to_bob "set_video_wants {\"trackKey\":\"$key\",\"wants\":null}"
check "bob's hide answers null ($(answer "$work/bob.out" 6))" test "$(answer "$work/bob.out" 6)" = '{"ok":null}'
# grep reads to the end (a grep -q leaves cat to SIGPIPE, which pipefail takes for a miss).
pause_logged() { bob_log | grep -F "[screenshare] $key: hidden, pausing subscription" >/dev/null; }
check "bob's log says the track pauses" within 10 pause_logged
# Once the room server holds the track disabled for bob it forwards him nothing more: while two
# more seconds of alice's sound reach him (100 frames of 20 ms), no picture does.
held_disabled() { frames_to_bob >/dev/null && paused_for_bob; }
check "the room server holds the track disabled for him" within 20 held_disabled
before=$(frames_to_bob)
sound_before=$(sound_to_bob)
two_seconds_heard() { [ "$(sound_to_bob)" -ge $((sound_before + 100)) ]; }
check "alice's sound still reaches bob (from $sound_before frames)" within 30 two_seconds_heard
after=$(frames_to_bob)
check "the room server stops forwarding to bob ($before then $after frames)" test "$before" -gt 0 -a "$after" = "$before"

to_alice 'stop_screen_share {}'
check "alice's stop answers null ($(answer "$work/alice.out" 7))" test "$(answer "$work/alice.out" 7)" = '{"ok":null}'
check "alice is told her share stopped" saw "$work/alice.out" '.type == "local_stopped"'
check "bob is told the video stopped" saw "$work/bob.out" ".type == \"remote_stopped\" and .track_key == \"$key\""
check "no helper is left" within 5 no_helper

# The helper dies mid-share.
to_alice 'start_screen_share {}'
check "a second share starts ($(answer "$work/alice.out" 8))" test "$(answer "$work/alice.out" 8)" = '{"ok":null}'
helper=$(helpers)
check "its helper runs ($helper)" test -n "$helper"
kill -9 $helper
died_in_order() {
  events "$work/alice.out" | jq -s -e '
    (map(.type) | [.[-2], .[-1]]) == ["local_stopped", "local_error"] and
    (.[-1].message == "Screen sharing stopped: the capture source ended." or
     .[-1].message == "Lost the screen-capture connection. Please try sharing again.")' >/dev/null
}
check "local_stopped, then local_error with its sentence" within 10 died_in_order
to_alice 'start_screen_share {}'
check "a new start works ($(answer "$work/alice.out" 9))" test "$(answer "$work/alice.out" 9)" = '{"ok":null}'
last_share_event_is() { events "$work/alice.out" | tail -n1 | grep -q "\"type\":\"$1\""; }
check "and is told it started" within 10 last_share_event_is local_started

# Leaving while sharing: the share stops first, and its helper goes.
to_alice 'leave_voice_channel {}'
check "alice leaves ($(answer "$work/alice.out" 10))" test "$(answer "$work/alice.out" 10)" = '{"ok":null}'
check "the share stopped with the leave" within 5 last_share_event_is local_stopped
check "no helper is left after the leave" within 5 no_helper
check "no socket file is left" test -z "$(ls -A "$work/alice-tmp")"

end_runners
if [ "$failures" != 0 ]; then
  echo "--- bob's frames"; head -5 "$work/bob.frames"; cat "$work/bob.frames.err"
  echo "--- the room server's tracks"; cat "$work/tracks.json"
fi
echo "$failures failure(s)"
[ "$failures" = 0 ]
