#!/usr/bin/env bash
# Direct messages through the headless runner against a started testbed: alice opens a DM
# with bob and writes in it; bob finds it among his requests, accepts, joins its group by
# the welcome, ingests and reads her message and answers; alice reads the answer. A
# creation whose answer is lost fails, and the retry (a new id) gets the same DM back with
# its group on alice's device; so does one whose process is killed while the service holds
# its first group request.
# Usage: invoke_dm_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
carol_data=$work/carol
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
carol=$(enrol carol@example.test "$carol_data")
send() {  # send <conversation> <sender> <text>
  echo "send_message {\"conversationId\":\"$1\",\"senderId\":\"$2\",\"content\":\"$3\",\"attachments\":[]}"
}

# alice opens the DM and writes.
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
check "alice's DM has a 26-character id (${replies[0]})" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$dm"
check "bob has not accepted yet" test "$(jq -c --arg b "$bob" '.ok.members[] | select(.user_id == $b) | .accepted_at' <<<"${replies[0]}")" = null
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$dm" "$alice" 'hello bob')" \
  "list_dm_channels {\"userId\":\"$alice\"}")
check "alice's message goes out (${replies[0]})" grep -q '"ok"' <<<"${replies[0]}"
check "alice lists the DM" test "$(jq -r '[.ok[].id] | join(",")' <<<"${replies[1]}")" = "$dm"
check "bob's inbox was told who opened it" \
  test "$(control /_test/ds/writes | jq -r --arg r "inbox-$bob" '[.sent_data[] | select(.room == $r) | .payload | select(.type == "dm_created") | .sender_id] | join(",")')" = "$alice"

# bob accepts, joins and reads.
mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "list_dm_requests {\"userId\":\"$bob\"}" \
  "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" \
  "list_dm_requests {\"userId\":\"$bob\"}" \
  "list_dm_channels {\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}" \
  "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}" \
  "read_dm_messages {\"dmChannelId\":\"$dm\"}" \
  "$(send "$dm" "$bob" 'hi alice')")
check "bob's requests hold the DM (${replies[0]})" test "$(jq -r '[.ok[].id] | join(",")' <<<"${replies[0]}")" = "$dm"
check "accepting answers null (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
check "no request is left" test "${replies[2]}" = '{"ok":[]}'
check "bob lists the DM now" test "$(jq -r '[.ok[].id] | join(",")' <<<"${replies[3]}")" = "$dm"
check "bob reads alice's message" \
  test "$(jq -r '[.ok.messages[].content] | join(",")' <<<"${replies[6]}")" = "hello bob"
check "bob's answer goes out (${replies[7]})" grep -q '"ok"' <<<"${replies[7]}"

mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" \
  "read_dm_messages {\"dmChannelId\":\"$dm\"}" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\",\"$alice\"]}")
check "alice reads bob's answer" \
  test "$(jq -r '[.ok.messages[].content] | sort | join(",")' <<<"${replies[1]}")" = "hello bob,hi alice"
check "the same members get the same DM" test "$(jq -r .ok.id <<<"${replies[2]}")" = "$dm"

# A lost answer: the first creation fails though the service made the DM; the retry gets it.
control /_test/store_then_fail -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/dm/create","drop":true}' >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$carol\"]}")
check "the creation whose answer was lost fails (${replies[0]})" grep -q '"error"' <<<"${replies[0]}"
lost_dm=$(world -r --arg c "$carol" '[.dm_channels[] | select(any(.members[]; .user_id == $c))][0].id')
check "the service made it ($lost_dm)" test -n "$lost_dm" -a "$lost_dm" != null
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$carol\"]}" \
  "$(send "$lost_dm" "$alice" 'after the lost answer')")
check "the retry answers that DM (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$lost_dm"
check "alice holds its group: her message is sealed and sent (${replies[1]})" grep -q '"ok"' <<<"${replies[1]}"
check "the request was not resent: two creations for carol" \
  test "$(jq -r 'select(.path == "/v1/dm/create") | .body' "$work/testbed/requests.jsonl" | grep -c "$carol")" = 2

# Killed while the service holds the first group request after the creation.
dave_data=$work/dave
dave=$(enrol dave@example.test "$dave_data")
control /_test/delay -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/group-info","ms":4000}' >/dev/null
control /_test/delay -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/mls/*","ms":4000}' >/dev/null
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$dave\"]}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch >/dev/null 2>>"$work/batch.err" &
creator_pid=$!
made_for_dave() { world -e --arg d "$dave" '[.dm_channels[] | select(any(.members[]; .user_id == $d))] | length == 1' >/dev/null; }
# The kill comes once the creator's next step after the DM is held at the service: one of
# the two delays has been taken.
held_at_service() { made_for_dave && [ "$(control /_test/controls | jq length)" -lt 2 ]; }
within 60 held_at_service || true
check "the creator's next step is held at the service" held_at_service
kill -9 "$creator_pid"; wait "$creator_pid" 2>/dev/null
control /_test/reset -X POST >/dev/null
check "the service made dave's DM before the kill" made_for_dave
killed_dm=$(world -r --arg d "$dave" '[.dm_channels[] | select(any(.members[]; .user_id == $d))][0].id')
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$dave\"]}" \
  "$(send "$killed_dm" "$alice" 'after the kill')")
check "after the kill the retry answers that DM (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$killed_dm"
check "alice holds its group after the kill (${replies[1]})" grep -q '"ok"' <<<"${replies[1]}"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
