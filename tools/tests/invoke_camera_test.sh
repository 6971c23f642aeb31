#!/usr/bin/env bash
# The camera end to end on two fake V4L2 cameras (testbed/v4l2-shim, preloaded into the
# capture helper only): a Motion-JPEG "Fake HD Camera" and a YUYV "Fake USB Camera", each
# answering 640×480 whatever is asked. Outside a call alice's start is refused and her preview
# shows on her own frame socket while the room server holds no camera track. In the call of
# alice's group on the stand-in room server (each runner with a private PulseAudio server),
# alice lists both cameras and starts the first: she is told it started at 640×480, bob that
# her camera started, and his frame socket reader gets its pictures; a height limit of 360
# brings them to 480×360; her stop reaches both. A camera unplugged mid-stream stops with the
# helper's sentence. bob's second event channel (a reloaded interface) hears of her camera
# already running, and a listing on a computer without cameras leaves no helper.
# Usage: invoke_camera_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
#        <venlox-testbed-frame-reader> <venlox-capture-linux> <libvenlox-v4l2-shim.so>
set -uo pipefail
command -v pulseaudio >/dev/null || { echo "no PulseAudio here"; exit 77; }
command -v convert >/dev/null || { echo "no ImageMagick here to draw the camera's picture"; exit 77; }
frame_reader=$4
capture_helper=$5
shim=$6
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/voice_pulse.sh"
source "$(dirname "$0")/call_runners.sh"
source "$(dirname "$0")/standin_cameras.sh"

reader_pids=()
trap 'exec {alice_in}>&- {bob_in}>&- 2>/dev/null; stop_jobs "${reader_pids[@]}";
      stop_pulses; stop_testbed; rm -rf "$work"' EXIT

cameras null >"$work/cameras.json"
cameras 90 >"$work/unplugging.json"
# A computer whose only video node is no camera.
echo '{"dev_entries": ["video9"], "devices": {}}' >"$work/no-cameras.json"
echo "$work/cameras.json" >"$work/shim-world"
# The helper alone sees the fake devices; which ones is read at each start.
cat >"$work/camera-helper" <<SH
#!/bin/sh
VENLOX_V4L2_SHIM=\$(cat "$work/shim-world") LD_PRELOAD="$shim" exec "$capture_helper" "\$@"
SH
chmod +x "$work/camera-helper"

start_voice_world
start_pulse alice 440
start_pulse bob 660
mkdir -p "$work/alice-tmp"
mkfifo "$work/alice.in" "$work/bob.in"
env "$(pulse_env alice)" VENLOX_DATA_DIR="$alice_data" TMPDIR="$work/alice-tmp" VENLOX_CAPTURE_BIN="$work/camera-helper" \
  "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
env "$(pulse_env bob)" VENLOX_DATA_DIR="$bob_data" "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_pid=$!
exec {bob_in}>"$work/bob.in"
frames_of() {  # frames_of <frames file> <key> <width> <height>: at least 5 such pictures
  [ "$(jq -s --arg k "$2" --argjson w "$3" --argjson h "$4" \
      '[.[] | select(.key == $k and .width == $w and .height == $h)] | length' "$1" 2>/dev/null)" -ge 5 ]
}
camera_tracks() { sfu_control /_test/sfu/tracks | jq '[.tracks[] | select(.source == "camera")] | length'; }
two_cameras='{"ok":{"cameras":[{"id":"/dev/video0","name":"Fake HD Camera"},{"id":"/dev/video2","name":"Fake USB Camera"}]}}'

# Outside a call.
to_alice 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_camera_events {"onEvent":1}' \
  'start_camera {"deviceId":"/dev/video0"}'
check "outside a call the start fails ($(answer "$work/alice.out" 4))" \
  test "$(answer "$work/alice.out" 4)" = '{"error":"not in a voice channel — join voice first"}'
check "and launches no helper" no_helper
to_alice 'screenshare_ws_url {}' 'list_video_devices {}'
alice_ws=$(answer "$work/alice.out" 5 | jq -r .ok)
apart_from_runners "$frame_reader" "$alice_ws" 60 >"$work/alice.frames" 2>"$work/alice.frames.err" &
reader_pids+=($!)
check "the cameras are listed in order ($(answer "$work/alice.out" 6))" test "$(answer "$work/alice.out" 6)" = "$two_cameras"
check "and their helper waits" test "$(helpers | wc -w)" = 1
to_alice 'start_camera_preview {"deviceId":"/dev/video0"}'
check "the preview starts ($(answer "$work/alice.out" 7))" test "$(answer "$work/alice.out" 7)" = '{"ok":null}'
check "its pictures come under __local_camera_preview__" within 20 frames_of "$work/alice.frames" __local_camera_preview__ 640 480
check "the room server holds no camera track ($(camera_tracks))" test "$(camera_tracks)" = 0
to_alice 'stop_camera_preview {}'
check "the preview stops ($(answer "$work/alice.out" 8))" test "$(answer "$work/alice.out" 8)" = '{"ok":null}'
check "and its helper ends" within 5 no_helper
check "no camera event so far" test -z "$(events "$work/alice.out")"

# In the call.
to_alice "$(join_line "$alice" alice)"
check "alice joins ($(answer "$work/alice.out" 9))" test "$(answer "$work/alice.out" 9)" = '{"ok":null}'
to_bob 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" 'subscribe_screen_share_events {"onEvent":1}' \
  "$(join_line "$bob" bob)" 'screenshare_ws_url {}'
check "bob joins ($(answer "$work/bob.out" 4))" test "$(answer "$work/bob.out" 4)" = '{"ok":null}'
bob_ws=$(answer "$work/bob.out" 5 | jq -r .ok)
apart_from_runners "$frame_reader" "$bob_ws" 120 >"$work/bob.frames" 2>"$work/bob.frames.err" &
reader_pids+=($!)

to_alice 'list_video_devices {}'
check "the cameras are listed again ($(answer "$work/alice.out" 10))" test "$(answer "$work/alice.out" 10)" = "$two_cameras"
to_alice 'start_camera {"deviceId":"/dev/video0"}'
check "alice's start answers null ($(answer "$work/alice.out" 11))" test "$(answer "$work/alice.out" 11)" = '{"ok":null}'
check "alice is told her camera started at 640×480" saw "$work/alice.out" '.type == "local_started" and .width == 640 and .height == 480'
check "one helper runs ($(helpers))" test "$(helpers | wc -w)" = 1
check "bob is told alice's camera started" \
  saw "$work/bob.out" ".type == \"remote_started\" and .source == \"camera\" and (.identity | startswith(\"voice-$alice\"))"
key=$(events "$work/bob.out" | jq -r 'select(.type == "remote_started" and .source == "camera") | .track_key' | head -n1)
check "bob's reader gets 640×480 pictures under $key" within 20 frames_of "$work/bob.frames" "$key" 640 480
check "the room server holds one camera track" test "$(camera_tracks)" = 1
# bob's interface reloaded: a new channel hears of the camera already running.
camera_started_to_bob() { events "$work/bob.out" | jq -c "select(.type == \"remote_started\" and .track_key == \"$key\")" | wc -l; }
before=$(camera_started_to_bob)
to_bob 'subscribe_screen_share_events {"onEvent":2}'
check "bob's new channel answers null ($(answer "$work/bob.out" 6))" test "$(answer "$work/bob.out" 6)" = '{"ok":null}'
check "and is told of alice's running camera ($before, then $(camera_started_to_bob))" \
  test "$(camera_started_to_bob)" -gt "$before"
to_alice 'set_camera_max_height {"maxHeight":360}'
check "the height limit answers null ($(answer "$work/alice.out" 12))" test "$(answer "$work/alice.out" 12)" = '{"ok":null}'
check "bob's pictures become 480×360" within 30 frames_of "$work/bob.frames" "$key" 480 360
to_alice 'stop_camera {}'
check "alice's stop answers null ($(answer "$work/alice.out" 13))" test "$(answer "$work/alice.out" 13)" = '{"ok":null}'
check "alice is told her camera stopped" saw "$work/alice.out" '.type == "local_stopped"'
check "bob is told the video stopped" saw "$work/bob.out" ".type == \"remote_stopped\" and .track_key == \"$key\""
check "no helper is left" within 5 no_helper

# Unplugged mid-stream.
echo "$work/unplugging.json" >"$work/shim-world"
to_alice 'start_camera {"deviceId":"/dev/video0"}'
check "a camera that will vanish starts ($(answer "$work/alice.out" 14))" test "$(answer "$work/alice.out" 14)" = '{"ok":null}'
unplugged_in_order() {
  events "$work/alice.out" | jq -s -e '
    (map(.type) | [.[-2], .[-1]]) == ["local_stopped", "local_error"] and
    (.[-1].message | startswith("Camera capture failed: camera: dequeue frame: "))' >/dev/null
}
check "local_stopped, then local_error with the helper's sentence" within 20 unplugged_in_order
check "and no helper is left" within 5 no_helper
echo "the unplug's events:"; events "$work/alice.out" | tail -n 2

# A listing that finds no camera leaves no helper behind.
echo "$work/no-cameras.json" >"$work/shim-world"
to_alice 'list_video_devices {}'
check "no camera is listed ($(answer "$work/alice.out" 15))" test "$(answer "$work/alice.out" 15)" = '{"ok":{"cameras":[]}}'
check "and no helper outlives the listing" within 5 no_helper

to_alice 'leave_voice_channel {}'
check "alice leaves ($(answer "$work/alice.out" 16))" test "$(answer "$work/alice.out" 16)" = '{"ok":null}'
check "no socket file is left" test -z "$(ls -A "$work/alice-tmp")"

end_runners
if [ "$failures" != 0 ]; then
  echo "--- frames"; tail -3 "$work/alice.frames" "$work/bob.frames"; cat "$work/alice.frames.err" "$work/bob.frames.err"
  echo "--- alice's log"; grep -h 'camera' "$alice_data"/servers/*/logs/venlox.log "$alice_data"/logs/venlox.log 2>/dev/null | tail -40
fi
echo "$failures failure(s)"
[ "$failures" = 0 ]
