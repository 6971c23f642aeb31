#!/usr/bin/env bash
# A voice join on loopback with and without a prepared connection: alice joins and leaves her
# group's voice channel <rounds> times cold (the join mints its own token) and <rounds> times
# half a second after prepare_voice_connection for the same channel, user and name (the pointer
# resting on the channel before the click; the join takes the prepared token). Prints the medians and worst values of jwt_mint_ms and total_join_ms of both.
# Goal: the prepared join at least the token request faster.
# Usage: bench/voice_prepare.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> [rounds]
set -uo pipefail
rounds=${4:-10}
source "$(dirname "$0")/../tools/tests/testbed_session.sh" "$1" "$2" "$3"
source "$(dirname "$0")/../tools/tests/voice_pulse.sh"
trap 'stop_pulses; stop_testbed; rm -rf "$work"' EXIT

start_with_alice_group
start_sfu
new_voice_channel
start_pulse alice 0

join="join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$alice\",\"displayName\":\"alice\",\"audioProcessing\":$apm_off,\"groupId\":\"$group\"}"
prepare="prepare_voice_connection {\"channelId\":\"$voice\",\"userId\":\"$alice\",\"displayName\":\"alice\"}"
{
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}"
  for _ in $(seq 1 "$rounds"); do
    printf '%s\n' "$join" 'get_last_join_timings {}' 'leave_voice_channel {}' 'wait 0.5'
    printf '%s\n' "$prepare" 'wait 0.5' "$join" 'get_last_join_timings {}' 'leave_voice_channel {}' 'wait 0.5'
  done
} | env "$(pulse_env alice)" VENLOX_DATA_DIR="$alice_data" "$invoke" --batch 2>"$work/bench.err" >"$work/bench.out"

# The timings come in pairs: cold, then prepared.
jq -s -r '
  [.[] | select(.ok | type == "object" and has("total_join_ms")) | .ok] as $all
  | def pick(p): [$all | to_entries[] | select(.key % 2 == p) | .value];
    def median(xs; f): (xs | map(f) | sort) as $s | $s[($s | length) / 2 | floor];
    def worst(xs; f): xs | map(f) | max;
  (["cold", 0], ["prepared", 1]) as [$name, $p]
  | pick($p) as $t
  | "\($name): \($t | length) joins; jwt_mint_ms median \(median($t; .jwt_mint_ms)) ms, worst \(worst($t; .jwt_mint_ms)) ms; total_join_ms median \(median($t; .total_join_ms)) ms, worst \(worst($t; .total_join_ms)) ms"' "$work/bench.out"
failed=$(jq -s '[.[] | select(has("error"))] | length' "$work/bench.out")
[ "$failed" -eq 0 ] || { echo "$failed command(s) failed:"; jq -c 'select(has("error"))' "$work/bench.out" | head -3; }
