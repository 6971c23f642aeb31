#!/usr/bin/env bash
# The voice join on loopback, from the command to the installed call: token, room connection,
# microphone and speaker on a private PulseAudio server (a null source and a null sink), the
# frame key from the group, the microphone's publication and the participant list. alice joins
# and leaves her group's voice channel <rounds> times in one runner; each join's timings are
# read back with get_last_join_timings and the medians and worst values printed per phase.
# Goal: a total under 400 ms.
# Usage: bench/voice_join.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> [rounds]
set -uo pipefail
rounds=${4:-10}
source "$(dirname "$0")/../tools/tests/testbed_session.sh" "$1" "$2" "$3"
trap 'stop_pulse_bench; stop_testbed; rm -rf "$work"' EXIT

start_with_alice_group
start_sfu
new_voice_channel

pulse=$work/pulse
mkdir -p "$pulse/home" "$pulse/runtime" "$pulse/state"
cat >"$pulse/server.pa" <<PA
load-module module-native-protocol-unix socket=$pulse/native auth-anonymous=1
load-module module-null-sink sink_name=spk format=s16le rate=48000 channels=1
load-module module-null-source source_name=mic format=s16le rate=48000 channels=1
set-default-sink spk
set-default-source mic
PA
HOME=$pulse/home XDG_RUNTIME_DIR=$pulse/runtime PULSE_RUNTIME_PATH=$pulse/runtime PULSE_STATE_PATH=$pulse/state \
  pulseaudio -n -F "$pulse/server.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes 2>"$pulse/log" &
pulse_pid=$!
stop_pulse_bench() { kill "$pulse_pid" 2>/dev/null; }
within 5 test -S "$pulse/native" || true

{
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}"
  for _ in $(seq 1 "$rounds"); do
    printf '%s\n' \
      "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$alice\",\"displayName\":\"alice\",\"audioProcessing\":{\"mic_boost_db\":0,\"agc_enabled\":true,\"agc_target_dbfs\":6,\"ns_level\":\"high\",\"aec_enabled\":true,\"click_suppression\":false},\"groupId\":\"$group\"}" \
      'get_last_join_timings {}' 'leave_voice_channel {}' 'wait 0.5'
  done
} | PULSE_SERVER=unix:$pulse/native VENLOX_DATA_DIR=$alice_data "$invoke" --batch 2>"$work/bench.err" >"$work/bench.out"

jq -s -r '
  [.[] | select(.ok | type == "object" and has("total_join_ms")) | .ok] as $t
  | def median(f): ($t | map(f) | sort) as $s | $s[($s | length) / 2 | floor];
    def worst(f): $t | map(f) | max;
  "\($t | length) joins",
  (["jwt_mint_ms", "e2ee_ms", "room_connect_ms", "mic_init_ms", "first_publish_ms", "roster_ms", "total_join_ms"][]
   as $k | "\($k): median \(median(.[$k])) ms, worst \(worst(.[$k])) ms")' "$work/bench.out"
failed=$(jq -s '[.[] | select(has("error"))] | length' "$work/bench.out")
[ "$failed" -eq 0 ] || { echo "$failed command(s) failed:"; jq -c 'select(has("error"))' "$work/bench.out" | head -3; }
