#!/usr/bin/env bash
# The realtime room commands through the headless runner against a started testbed: the
# batch's "wait" line, joining rooms (a token for a member, a refusal for a non-member, both
# answered null), and voice room counts and participants, with the counts falling back to
# one participants request per distinct room when the batched request is refused.
# Usage: invoke_room_commands_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_alice_group
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
alice_log() { find "$alice_data" -name 'venlox.log*' -print0 | sort -z | xargs -0 cat; }
carol_log() { find "$carol_data" -name 'venlox.log*' -print0 | sort -z | xargs -0 cat; }
last_seq() { control '/_test/requests?since=0' | jq '[.[].seq] | max // 0'; }
requests_since() { control "/_test/requests?since=$1" | jq -c --arg p "$2" '[.[] | select(.path == $p)]'; }

# "wait" lines: a pause answered null; a bad length refused; a longer word is a command name.
mapfile -t replies < <(printf '%s\n' 'wait 0.2' 'wait' 'wait -1' 'wait 3601' 'wait 1x' 'waiting {}' 'wait 0' |
  VENLOX_DATA_DIR=$work/plain "$invoke" --batch 2>>"$work/batch.err")
check "seven lines, seven answers (${#replies[@]})" test "${#replies[@]}" -eq 7
check "a pause answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
for i in 1 2 3 4; do
  check "a bad length is refused (${replies[$i]})" grep -q '^{"error":"wait takes a number of seconds from 0 to 3600' <<<"${replies[$i]}"
done
check "a longer word is a command (${replies[5]})" test "${replies[5]}" = '{"error":"Command waiting not found"}'
check "a zero pause answers null (${replies[6]})" test "${replies[6]}" = '{"ok":null}'

# Joining: alice gets a token for her group and her inbox; the command answers null at once.
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  'subscribe_realtime {"onEvent":1}' \
  "connect_rooms {\"roomIds\":[\"$group\",\"inbox-$alice\",\"$group\"],\"userId\":\"$alice\",\"username\":\"alice\"}" \
  "connect_rooms {\"roomIds\":[],\"userId\":\"$alice\"}")
check "subscribing takes the runner's channel (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "connect_rooms answers null (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
check "a missing username is refused (${replies[2]})" \
  grep -q 'invalid args `username` for command `connect_rooms`' <<<"${replies[2]}"
check "alice's group gets a token" grep -q "\[realtime\] connecting room $group" <(alice_log)
check "so does her inbox" grep -q "\[realtime\] connecting room inbox-$alice" <(alice_log)
check "the repeated id asked once" test "$(alice_log | grep -c "\[realtime\] connecting room $group")" -eq 1
check "no token error for alice" test "$(alice_log | grep -c '\[realtime\] token error')" -eq 0

# carol is not in the group: the token is refused, logged, and the command still answers null.
mapfile -t replies < <(batch_as "$carol_data" "$carol" \
  "connect_rooms {\"roomIds\":[\"$group\"],\"userId\":\"$carol\",\"username\":\"carol\"}")
check "carol's connect_rooms answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "her token is refused with 403" grep -Eq "\[realtime\] token error for room $group: .*403" <(carol_log)
check "and she connects nothing" test "$(carol_log | grep -c "\[realtime\] connecting room")" -eq 0

# Voice room counts: nothing asked for an empty list.
before=$(last_seq)
mapfile -t replies < <(batch_as "$alice_data" "$alice" 'list_voice_room_counts {"channelIds":[]}')
check "an empty list answers [] (${replies[0]})" test "${replies[0]}" = '{"ok":[]}'
check "and sends nothing" test "$(requests_since "$before" /v1/livekit/room-counts | jq length)" -eq 0

# The batched request refused: each distinct room is asked for its participants once.
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/livekit/room-counts","status":404,"body":"gone"}' >/dev/null
before=$(last_seq)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "list_voice_room_counts {\"channelIds\":[\"v-a\",\"v-b\",\"v-a\"]}")
check "one count per requested id, in order (${replies[0]})" \
  test "$(jq -c '[.ok[] | .channel_id]' <<<"${replies[0]}")" = '["v-a","v-b","v-a"]'
check "the counts are numbers (${replies[0]})" test "$(jq '[.ok[] | .count | numbers] | length' <<<"${replies[0]}")" -eq 3
batched=$(requests_since "$before" /v1/livekit/room-counts)
check "the batched request carries every id and the signer" \
  test "$(jq -c '.[0].body | fromjson' <<<"$batched")" = "{\"rooms\":[\"v-a\",\"v-b\",\"v-a\"],\"user_id\":\"$alice\"}"
per_room=$(requests_since "$before" /v1/livekit/participants)
check "one participants request per distinct room" \
  test "$(jq -c '[.[].body | fromjson | .room] | sort' <<<"$per_room")" = '["v-a","v-b"]'
check "signed for alice" test "$(jq -c '[.[].body | fromjson | .user_id] | unique' <<<"$per_room")" = "[\"$alice\"]"
check "the fallback is logged once" \
  test "$(alice_log | grep -c '\[voice\] batched room counts unavailable, falling back per room: .*404')" -eq 1

# One room's participants: a refusal is the command's error, in the service's words.
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/livekit/participants","status":503,"body":"busy"}' >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" 'list_voice_participants {"channelId":"v-a"}' \
  'list_voice_participants {}')
check "a refused list fails the command (${replies[0]})" \
  test "${replies[0]}" = '{"error":"ds_livekit_participants 503 Service Unavailable: busy"}'
check "a missing channel id is refused (${replies[1]})" \
  grep -q 'invalid args `channelId` for command `list_voice_participants`' <<<"${replies[1]}"

echo "$failures failure(s)"
test "$failures" -eq 0
