#!/usr/bin/env bash
# Pinned messages through the headless runner against a started testbed. Alice creates the
# group "Crew" (its creation mints the pin key once); bob joins, pins alice's message in the
# channel and alice lists it with bob as the pinner; carol joins later and lists it from its
# sealed snapshot once a member has re-wrapped the key at her epoch, though her device never
# received the message; carol, a plain member, may not unpin bob's pin; bob unpins and the
# list is empty. Then a second group whose create-time mint fails: alice's first pin mints
# and her runner is stopped at the crash point after the service took the key and before
# her cache write; after the restart her next pin adopts the service's key (no second mint)
# and lists.
# Usage: invoke_pins_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

bodies() { jq -c --arg p "$1" 'select(.path == $p) | .body | fromjson' "$work/testbed/requests.jsonl"; }
mints_for() { bodies /v1/pins/keystate | jq -s --arg c "$1" '[.[] | select(.conversation_id == $c and .mint)] | length'; }
new_id() { VENLOX_DATA_DIR=$1 "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
send() { echo "send_message {\"conversationId\":\"$1\",\"senderId\":\"$2\",\"content\":\"$3\",\"messageId\":\"$4\",\"attachments\":[]}"; }
pin() { echo "pin_message {\"conversationId\":\"$1\",\"messageId\":\"$2\",\"userId\":\"$3\"}"; }
unpin() { echo "unpin_message {\"conversationId\":\"$1\",\"messageId\":\"$2\",\"userId\":\"$3\"}"; }
pins() { echo "list_pinned_messages {\"conversationId\":\"$1\",\"userId\":\"$2\"}"; }
# <user> on <data> joins alice's $group by her invite; alice's device takes in the commit
# (and re-wraps the pin key at the new epoch), then the joiner's takes its welcome.
join_by_invite() {
  local data=$1 user=$2 invite
  batch_as "$alice_data" "$alice" \
    "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$user\"}" >/dev/null
  invite=$(batch_as "$data" "$user" "get_pending_invites {\"userId\":\"$user\"}" | jq -r '.ok[0].id')
  batch_as "$data" "$user" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$user\"}" >/dev/null
  batch_as "$alice_data" "$alice" "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}" >/dev/null
  batch_as "$data" "$user" "poll_mls_welcomes {\"userId\":\"$user\"}" >/dev/null
}

start_with_alice_group
check "creating the group minted its pin key once ($(mints_for "$group") mints)" test "$(mints_for "$group")" = 1
check "the service keeps alice's wrap" \
  test "$(control "/_test/ds/pins?conversation_id=$group" | jq -r .keystate.actor_id)" = "$alice"

bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
join_by_invite "$bob_data" "$bob"
message=$(new_id "$alice_data")
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$channel" "$alice" "the plan" "$message")" "$(pins "$channel" "$alice")")
check "alice sends her message (${replies[0]:0:80})" grep -q '"ok":{"id"' <<<"${replies[0]}"
check "the channel has no pins yet (${replies[1]})" test "${replies[1]}" = '{"ok":[]}'

mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" "$(pin "$channel" "$message" "$bob")")
check "bob pins alice's message (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(pins "$channel" "$alice")")
listed=${replies[0]}
check "alice lists one pin ($listed)" test "$(jq '.ok | length' <<<"$listed")" = 1
check "of her message, pinned by bob" \
  test "$(jq -r '.ok[0] | "\(.message_id) \(.pinned_by) \(.sender_id) \(.content)"' <<<"$listed")" = "$message $bob $alice the plan"
check "still with one mint for the group" test "$(mints_for "$group")" = 1

carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
join_by_invite "$carol_data" "$carol"
check "a member re-wrapped the key at carol's epoch" \
  test "$(control "/_test/ds/pins?conversation_id=$group" | jq -r .keystate.epoch)" -ge 2
mapfile -t replies < <(batch_as "$carol_data" "$carol" "$(pins "$channel" "$carol")")
check "carol lists bob's pin of alice's message (${replies[0]:0:200})" \
  test "$(jq -r '.ok[0] | "\(.message_id) \(.pinned_by) \(.content)"' <<<"${replies[0]}")" = "$message $bob the plan"
mapfile -t replies < <(batch_as "$carol_data" "$carol" "$(unpin "$channel" "$message" "$carol")" "$(pins "$channel" "$carol")")
check "carol, a plain member, may not unpin bob's pin (${replies[0]:0:160})" grep -q '403' <<<"${replies[0]}"
check "the pin stays" test "$(jq '.ok | length' <<<"${replies[1]}")" = 1
mapfile -t replies < <(batch_as "$bob_data" "$bob" "$(unpin "$channel" "$message" "$bob")" "$(pins "$channel" "$bob")")
check "bob unpins (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "and the list is empty (${replies[1]})" test "${replies[1]}" = '{"ok":[]}'
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(unpin "$channel" "$message" "$alice")")
check "unpinning what is not pinned is the service's 404 (${replies[0]:0:160})" grep -q '404' <<<"${replies[0]}"

# The second group: its create-time mint is refused, so the first pin mints.
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/pins/keystate","status":503,"body":{"error":"unavailable"},"times":1}' >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_group {\"name\":\"Second\",\"ownerId\":\"$alice\",\"createDefaultTextChannel\":true}" \
  "list_user_groups_with_channels {\"userId\":\"$alice\"}")
second=$(jq -r .ok.id <<<"${replies[0]}")
second_channel=$(jq -r --arg g "$second" '.ok[] | select(.id == $g) | .channels[0].id' <<<"${replies[1]}")
check "the second group has no pin keystate" \
  test "$(control "/_test/ds/pins?conversation_id=$second" | jq -c .keystate)" = null
check "and alice's log says why" grep -q "\[pins\] create-time key mint failed for $second (first pin will mint)" \
  "$(server_dir "$alice_data")"/logs/*
note=$(new_id "$alice_data")
batch_as "$alice_data" "$alice" "$(send "$second_channel" "$alice" "note" "$note")" >/dev/null
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(pin "$second_channel" "$note" "$alice")" |
  VENLOX_CRASH_AT=pin_key_mint:1 VENLOX_DATA_DIR=$alice_data "$invoke" --batch >"$work/crashed.out" 2>>"$work/batch.err"
crashed=$?
check "alice's runner stops at the crash point (status $crashed)" test "$crashed" = 86
check "after the service took her key" \
  test "$(control "/_test/ds/pins?conversation_id=$second" | jq -r .keystate.actor_id)" = "$alice"
check "and before the pin was sent" test "$(control "/_test/ds/pins?conversation_id=$second_channel" | jq '.pins | length')" = 0
mints_before=$(mints_for "$second")
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(pin "$second_channel" "$note" "$alice")" "$(pins "$second_channel" "$alice")")
check "after the restart her pin goes through (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "with the service's key: no mint after the restart" test "$(mints_for "$second")" = "$mints_before"
check "and one mint taken for the group in all" \
  test "$(world --arg c "$second" '[.writes.pin_keystate_writes[] | select(.conversation_id == $c and .mint and .updated)] | length')" = 1
check "and the pin lists (${replies[1]:0:200})" test "$(jq -r '.ok[0].message_id' <<<"${replies[1]}")" = "$note"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
