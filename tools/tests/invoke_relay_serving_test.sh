#!/usr/bin/env bash
# Relay serving through the headless runner against a started testbed: the default status,
# switching serving on with both limits off (one status event, then waiting for an inbound
# path, or offline on a machine without a default route), an unchanged read that tells
# nobody, and settings the reader refuses, which change nothing.
# Usage: invoke_relay_serving_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
data=$work/data
join "$data"

# What this machine's route table says decides the hold the switch-on shows.
if awk 'NR > 1 && $2 == "00000000" { found = 1 } END { exit !found }' /proc/net/route 2>/dev/null ||
   awk '$2 == "00" && $1 ~ /^0+$/ && $NF != "lo" { found = 1 } END { exit !found }' /proc/net/ipv6_route 2>/dev/null; then
  hold=no_inbound_path
else
  hold=offline
fi

printf '%s\n' 'get_relay_serving_status {}' \
  'set_relay_serving {"config":{"enabled":true,"wifi_only":false,"power_only":false}}' \
  'get_relay_serving_status {}' \
  'set_relay_serving {"config":{"enabled":"yes"}}' \
  'set_relay_serving {"config":[true,false,false,true]}' \
  'set_relay_serving {"config":{"enabled":false,"enabled":true}}' \
  'get_relay_serving_status {}' |
  VENLOX_DATA_DIR=$data "$invoke" --batch >"$work/out" 2>>"$batch_err"

mapfile -t replies < <(grep -v '^{"event"' "$work/out")
mapfile -t events < <(grep '^{"event"' "$work/out")
check "seven replies (${#replies[@]})" test "${#replies[@]}" = 7
check "the default status (${replies[0]})" test "$(jq -c '.ok | del(.on_wifi, .on_power)' <<<"${replies[0]}")" = \
  '{"config":{"enabled":false,"wifi_only":true,"power_only":true},"state":"off","hold":null,"active_circuits":0,"bytes_forwarded":0}'
check "the status carries the probe's answers" test "$(jq -c '.ok | [(.on_wifi | type), (.on_power | type)] | map(. == "boolean" or . == "null") | all' <<<"${replies[0]}")" = true
check "switched on: waiting, $hold (${replies[1]})" test "$(jq -c '.ok | [.config, .state, .hold]' <<<"${replies[1]}")" = \
  "[{\"enabled\":true,\"wifi_only\":false,\"power_only\":false},\"waiting\",\"$hold\"]"
check "the same status read again (${replies[2]})" test "${replies[2]}" = "${replies[1]}"
for i in 3 4 5; do
  check "a refused setting is the argument error (${replies[$i]})" \
    grep -q '^{"error":"invalid args `config` for command `set_relay_serving`: ' <<<"${replies[$i]}"
done
check "a text is no boolean" grep -q 'expected a boolean' <<<"${replies[3]}"
check "four elements are too many" grep -q 'invalid length 4' <<<"${replies[4]}"
check "a key given twice is refused" grep -q 'duplicate field `enabled`' <<<"${replies[5]}"
check "nothing changed after the refusals (${replies[6]})" test "${replies[6]}" = "${replies[1]}"
# The first read publishes the first status, the switch-on a changed one; nothing else does.
check "two events (${#events[@]}: ${events[*]})" test "${#events[@]}" = 2
check "the switch-on's event carries its status" \
  test "$(jq -c '.event | select(.name == "relay-serving-status") | .payload' <<<"${events[1]}")" = "$(jq -c .ok <<<"${replies[1]}")"
check "the event line comes before the switch-on's reply" \
  test "$(grep -n '' "$work/out" | grep '"relay-serving-status"' | tail -1 | cut -d: -f1)" -lt \
       "$(grep -n '' "$work/out" | grep -F "${replies[1]}" | grep -v event | head -1 | cut -d: -f1)"
[ "$failures" -eq 0 ] || { cat "$work/out"; tail -n 30 "$batch_err"; }
echo "$failures failure(s)"
test "$failures" -eq 0
