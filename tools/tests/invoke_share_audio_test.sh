#!/usr/bin/env bash
# The screen share's sound end to end: alice's desktop is a private session (its own bus,
# PipeWire with a null sink as the default output, the stand-in ScreenCast portal), and a
# 1 kHz tone plays into that sink. alice and bob are in the call of alice's group on the stand-in
# room server, each runner with a private PulseAudio server and a silent microphone. alice
# shares her screen with sound: she is told the sound started, and bob's speaker carries the
# tone. A helper that cannot reach the sound server shares the picture alone: alice is told why
# the sound is unavailable, and bob keeps receiving the picture.
# Usage: invoke_share_audio_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
#        <venlox-testbed-frame-reader> <venlox-capture-linux> <venlox-testbed-session>
set -uo pipefail
command -v pulseaudio >/dev/null && command -v parec >/dev/null || { echo "no PulseAudio here"; exit 77; }
frame_reader=$4
capture_helper=$5
session=$6
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/voice_pulse.sh"
source "$(dirname "$0")/call_runners.sh"

session_pid=
reader_pid=
trap 'exec {alice_in}>&- {bob_in}>&- {session_in}>&- 2>/dev/null; stop_jobs "$reader_pid"; stop_job "$session_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

# alice's desktop session.
mkfifo "$work/session.in"
"$session" "$work/session.env" <"$work/session.in" >"$work/session.out" 2>"$work/session.err" &
session_pid=$!
exec {session_in}>"$work/session.in"
wait_for_line 60 '^\(ready\|unavailable\)' "$work/session.out" || { echo "the session did not start"; cat "$work/session.err"; exit 1; }
grep -q '^unavailable' "$work/session.out" && { cat "$work/session.out"; exit 77; }
session_do() {  # session_do <command>: its answer
  local before
  before=$(grep -c '^\(ok\|failed\)$' "$work/session.out")
  printf '%s\n' "$1" >&"$session_in"
  for _ in $(seq 1 300); do
    [ "$(grep -c '^\(ok\|failed\)$' "$work/session.out")" -gt "$before" ] && { grep '^\(ok\|failed\)$' "$work/session.out" | tail -n1; return; }
    sleep 0.1
  done
  echo none
}
check "the session's default output is a null sink" test "$(session_do 'sink venlox-share 48000')" = ok
check "a 1 kHz tone plays into it" test "$(session_do 'tone 1000 48000 300')" = ok
# The helper runs in alice's session; with the switch file present it cannot reach PipeWire.
cat >"$work/capture-helper" <<SH
#!/bin/sh
[ -e "$work/no-sound-server" ] && export PIPEWIRE_REMOTE=venlox-no-such-daemon
exec "$capture_helper" "\$@"
SH
chmod +x "$work/capture-helper"
# env takes its -u options before any assignment.
session_unset=(-u DISPLAY)
session_set=()
while IFS= read -r line; do
  if [ -n "${line#*=}" ]; then session_set+=("$line"); else session_unset+=(-u "${line%%=*}"); fi
done <"$work/session.env"

start_voice_world
start_pulse alice 0
start_pulse bob 0
mkdir -p "$work/alice-tmp"
mkfifo "$work/alice.in" "$work/bob.in"
env "${session_unset[@]}" "${session_set[@]}" "$(pulse_env alice)" VENLOX_DATA_DIR="$alice_data" TMPDIR="$work/alice-tmp" \
  XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-venlox-test VENLOX_CAPTURE_BIN="$work/capture-helper" \
  "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
env "$(pulse_env bob)" VENLOX_DATA_DIR="$bob_data" "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_pid=$!
exec {bob_in}>"$work/bob.in"
frames_of() { jq -s --arg k "$1" '[.[] | select(.key == $k)] | length' "$work/bob.frames" 2>/dev/null; }

to_alice 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_screen_share_events {"onEvent":1}' \
  "$(join_line "$alice" alice)"
check "alice joins ($(answer "$work/alice.out" 3))" test "$(answer "$work/alice.out" 3)" = '{"ok":null}'
to_bob 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" 'subscribe_screen_share_events {"onEvent":1}' \
  "$(join_line "$bob" bob)" 'screenshare_ws_url {}'
check "bob joins ($(answer "$work/bob.out" 4))" test "$(answer "$work/bob.out" 4)" = '{"ok":null}'
apart_from_runners "$frame_reader" "$(answer "$work/bob.out" 5 | jq -r .ok)" 120 >"$work/bob.frames" 2>"$work/bob.frames.err" &
reader_pid=$!
check "bob hears nothing before the share" quiet bob 1000

to_alice 'start_screen_share {"withAudio":true}'
check "alice's share with sound starts ($(answer "$work/alice.out" 4))" test "$(answer "$work/alice.out" 4)" = '{"ok":null}'
check "alice is told the share started" saw "$work/alice.out" '.type == "local_started"'
check "alice is told its sound started" saw "$work/alice.out" '.type == "local_audio_started"'
check "bob's speaker carries the shared tone" heard bob 1000
alice_log() { cat "$alice_data"/servers/*/logs/venlox.log "$alice_data"/logs/venlox.log 2>/dev/null; }
check "the echo canceller is armed" within 5 sh -c "cat $alice_data/servers/*/logs/venlox.log | grep -qF '[screenshare/audio] self-echo cancellation armed @ 48 kHz (AEC only)'"
to_alice 'stop_screen_share {}'
check "alice's stop answers null ($(answer "$work/alice.out" 5))" test "$(answer "$work/alice.out" 5)" = '{"ok":null}'
check "bob hears the tone no more" quiet bob 1000

# No sound server for the helper: the picture goes alone.
touch "$work/no-sound-server"
to_alice 'start_screen_share {"withAudio":true}'
check "a share whose sound fails starts ($(answer "$work/alice.out" 6))" test "$(answer "$work/alice.out" 6)" = '{"ok":null}'
unavailable_with_reason() {
  events "$work/alice.out" | jq -s -e '[.[] | select(.type == "local_audio_unavailable")] | length > 0 and (.[-1].message | length > 0)' >/dev/null
}
check "alice is told the sound is unavailable, and why" within 20 unavailable_with_reason
events "$work/alice.out" | jq -c 'select(.type == "local_audio_unavailable")' | tail -n1
# bob's second remote_started is this share's: its key, not the stopped first share's.
second_share_seen() { [ "$(events "$work/bob.out" | jq -s '[.[] | select(.type == "remote_started")] | length')" -ge 2 ]; }
check "bob is told of the second share" within 20 second_share_seen
key=$(events "$work/bob.out" | jq -r 'select(.type == "remote_started") | .track_key' | tail -n1)
before=$(frames_of "$key")
more_frames() { [ "$(frames_of "$key")" -gt "$before" ]; }
check "bob keeps receiving the picture under $key (from $before frames)" within 20 more_frames
to_alice 'leave_voice_channel {}'
check "alice leaves ($(answer "$work/alice.out" 7))" test "$(answer "$work/alice.out" 7)" = '{"ok":null}'
check "no helper is left" within 5 no_helper

end_runners
if [ "$failures" != 0 ]; then
  echo "--- alice's log"; alice_log | grep -i 'screenshare\|capture' | tail -40
  echo "--- the session"; cat "$work/session.out" "$work/session.err" | tail -20
fi
echo "$failures failure(s)"
[ "$failures" = 0 ]
