#!/usr/bin/env bash
# Voice devices and their tests through the runner, each runner on a private PulseAudio server:
# alice's has two microphones (440 Hz on "mic", 880 Hz on "mic2") and bob's one (660 Hz). The
# device list names inputs first; the mic test's level follows the source's volume and it
# sends nothing while self-muted; a recording
# of one second sends its events in order and is played on the chosen sink; during a call,
# alice's microphone moved to "mic2" makes bob hear 880 Hz while the room server still lists one
# microphone track per member; mic2 unplugged then moves it to the default source again. A
# prepared connection is used by the next join: one token request
# in all, and the join's timings say the token took 0 ms.
# Usage: invoke_voice_devices_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
set -uo pipefail
command -v pulseaudio >/dev/null && command -v parec >/dev/null || { echo "no PulseAudio here"; exit 77; }
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/voice_pulse.sh"

trap 'exec {alice_in}>&- {bob_in}>&- 2>/dev/null; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

start_voice_world

start_pulse alice 440 880
start_pulse bob 660
mkfifo "$work/alice.in" "$work/bob.in"
env "$(pulse_env alice)" VENLOX_DATA_DIR="$alice_data" "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
exec {alice_in}>"$work/alice.in"
env "$(pulse_env bob)" VENLOX_DATA_DIR="$bob_data" "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
exec {bob_in}>"$work/bob.in"
to_alice() { printf '%s\n' "$@" >&"$alice_in"; }
to_bob() { printf '%s\n' "$@" >&"$bob_in"; }
join_line() {  # join_line <user> <name>
  echo "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$1\",\"displayName\":\"$2\",\"audioProcessing\":$apm_off,\"groupId\":\"$group\"}"
}
answers=0
# The next answer (ok or error) of alice's runner, waited for up to 40 s, into $reply (not a
# command substitution: the count must stay in this shell).
next_answer() {
  answers=$((answers + 1))
  reply=none
  local line
  for _ in $(seq 1 400); do
    line=$(nth_answer "$work/alice.out" "$answers")
    [ -n "$line" ] && { reply=$line; return 0; }
    sleep 0.1
  done
}
# The test events alice's runner printed so far, as one array.
test_events() { jq -c -s '[.[] | select(has("event")) | .event | select(has("type") and (.type | test("^(frame|recording_|playback_)")))]' "$work/alice.out"; }
pactl_alice() { env "$(pulse_env alice)" pactl "$@"; }
frames() { test_events | jq '[.[] | select(.type == "frame")] | length'; }
last_peak() { test_events | jq '[.[] | select(.type == "frame")] | .[-1].peak // 0'; }
# Takes <bytes> of sound from alice's microphone source beside the runner: the source hands each
# block to all its readers at once, so the runner's mic test has been handed that much sound too.
source_sound() {
  env "$(pulse_env alice)" timeout 60 parec --device=mic --latency-msec=20 --raw --format=s16le --rate=48000 \
    --channels=1 2>/dev/null | head -c "$1" >/dev/null
}

# The interface subscribes to the voice events at start, which starts the device watch.
to_alice 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_voice_events {"onEvent":1}'
next_answer; next_answer; next_answer
to_alice 'list_audio_devices {}'
next_answer
devices=$reply
echo "  devices: $(jq -c '[.ok[] | "\(.kind) \(.id)"]' <<<"$devices")"
check "the device list names the microphones, then the speakers" jq -e '
  .ok | map(.kind) as $k | ($k | index("output")) as $first_out
  | $first_out != null and ($k[:$first_out] | all(. == "input")) and ($k[$first_out:] | all(. == "output"))
  and (map(.id) | index("pulseaudio:mic") != null and index("pulseaudio:mic2") != null and index("pulseaudio:spk") != null)' <<<"$devices"

# The mic test: the meter's peak follows the tone's volume.
to_alice 'subscribe_voice_test_events {"onEvent":1}' \
  'start_mic_test {"inputDeviceId":"pulseaudio:mic","outputDeviceId":"default","monitor":false}'
next_answer
next_answer
check "the mic test starts ($reply)" test "$reply" = '{"ok":null}'
# Twenty meter frames in, the tone's level has settled.
settled_loud() { [ "$(frames)" -ge 20 ] && awk -v p="$(last_peak)" 'BEGIN { exit !(p > 0.05) }'; }
check "the meter shows the tone" within 30 settled_loud
loud=$(last_peak)
pactl_alice set-sink-volume tone 0.5
quiet=
halved() { quiet=$(last_peak); awk -v l="$loud" -v q="$quiet" 'BEGIN { exit !(q > 0.4 * l && q < 0.6 * l) }'; }
check "the peak halves with the source's volume" within 30 halved
echo "  peak at full volume $loud, at half volume $quiet"
pactl_alice set-sink-volume tone 1.0
# Self-muted, the test sends no frames; unmuted, they come again.
to_alice 'toggle_voice_mute {}'
next_answer
check "alice mutes herself ($reply)" jq -e '.ok.self_muted == true' <<<"$reply"
# Half a second of sound lets frames of what was taken before the mute come through; in the
# next second and a half of sound none may.
source_sound 48000
muted_from=$(frames)
source_sound 144000
check "no frames while self-muted ($muted_from, then $(frames))" test "$(frames)" = "$muted_from"
to_alice 'toggle_voice_mute {}'
next_answer
check "alice unmutes ($reply)" jq -e '.ok.self_muted == false' <<<"$reply"
frames_again() { [ "$(frames)" -gt "$muted_from" ]; }
check "and the frames come again (from $muted_from)" within 20 frames_again
to_alice 'stop_mic_test {}'
next_answer
before=$(test_events | jq length)

# Record one second and play it back on the speaker sink, recorded there meanwhile.
to_alice 'record_and_play_back {"inputDeviceId":"pulseaudio:mic","outputDeviceId":"pulseaudio:spk","durationMs":1000}'
share=$(tone_share alice 440 4)
next_answer
check "record_and_play_back answers ($reply)" test "$reply" = '{"ok":null}'
played_back() { test_events | jq -e --argjson b "$before" '.[$b:] | any(.type == "playback_finished")' >/dev/null; }
check "the recording is played back" within 30 played_back
order=$(test_events | jq -c --argjson b "$before" '.[$b:] | map(.type) | [.[0], (map(select(. != "frame")) | .[1:])[], (map(select(. == "frame")) | length > 0)]')
echo "  events: $order"
check "the recording sends its events in order, with frames" test "$order" = \
  '["recording_started","recording_finished","playback_started","playback_finished",true]'
check "the speaker sink carried the recorded 440 Hz (share $share)" awk -v s="$share" 'BEGIN { exit !(s > 0.5) }'

# A call: alice's microphone moves to the second source behind the same track.
to_alice "$(join_line "$alice" alice)"
next_answer
check "alice joins ($reply)" test "$reply" = '{"ok":null}'
to_bob 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" "$(join_line "$bob" bob)"
# Listened for once bob is in: on a busy machine his unlock and join alone can take seconds.
bob_joined=$(answer "$work/bob.out" 3)
check "bob joins ($bob_joined)" test "$bob_joined" = '{"ok":null}'
check "bob hears alice's first microphone (440 Hz)" heard bob 440
to_alice 'set_voice_input_device {"deviceName":"pulseaudio:mic2"}'
next_answer
check "alice's microphone moves to mic2 ($reply)" test "$reply" = '{"ok":null}'
check "bob hears alice's second microphone (880 Hz)" heard bob 880
tracks=$(sfu_control /_test/sfu/tracks)
mic_tracks=$(jq --arg room "$voice" '[.tracks[] | select(.room == $room and .source == "microphone")] | length' <<<"$tracks")
check "the room server still lists one microphone track each ($mic_tracks in the room)" test "$mic_tracks" = 2
# mic2 unplugged mid-call: the device watch moves the call's microphone back to the default
# source, once, behind the same track.
pactl_alice unload-module "$(pactl_alice list short modules | awk '/source_name=mic2/ { print $1 }')"
check "bob hears alice's default microphone again (440 Hz)" heard bob 440
check "alice's log tells the microphone's reopen" wait_for_line 10 '^\[voice\] mic .*; reopening' "$work/alice.err"
tracks=$(sfu_control /_test/sfu/tracks)
mic_tracks=$(jq --arg room "$voice" '[.tracks[] | select(.room == $room and .source == "microphone")] | length' <<<"$tracks")
check "and the room server still lists one microphone track each ($mic_tracks in the room)" test "$mic_tracks" = 2
to_alice 'leave_voice_channel {}'
next_answer
# The left room closes in the background; the next join takes the same identity once the room
# server has let the old one go.
in_room() { sfu_control /_test/sfu/rooms | jq --arg r "$voice" '[.rooms[] | select(.name == $r) | .participants[]] | length'; }
only_bob_left() { [ "$(in_room)" = 1 ]; }
check "the room server lets alice go" within 30 only_bob_left

# A prepared connection stands in for the next join's token.
tokens_before=$(posts_to /v1/livekit/token)
to_alice "prepare_voice_connection {\"channelId\":\"$voice\",\"userId\":\"$alice\",\"displayName\":\"alice\"}"
next_answer
check "the preparation answers null ($reply)" test "$reply" = '{"ok":null}'
to_alice "$(join_line "$alice" alice)" 'get_last_join_timings {}'
next_answer
check "the prepared join joins ($reply)" test "$reply" = '{"ok":null}'
next_answer
timings=$reply
echo "  timings: $timings"
check "the join took the prepared token (jwt_mint_ms 0)" jq -e '.ok.jwt_mint_ms == 0' <<<"$timings"
check "one token request for the preparation and the join ($(( $(posts_to /v1/livekit/token) - tokens_before )))" \
  test "$(( $(posts_to /v1/livekit/token) - tokens_before ))" = 1
to_alice 'leave_voice_channel {}'
next_answer
# Counted at the end, when a second reopen would long have been told.
reopens=$(grep -c '^\[voice\] mic .*; reopening' "$work/alice.err")
check "the microphone was reopened once ($(grep -m1 '^\[voice\] mic .*; reopening' "$work/alice.err"))" \
  test "$reopens" = 1

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
