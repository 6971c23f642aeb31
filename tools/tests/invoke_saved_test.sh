#!/usr/bin/env bash
# Saved messages and message links through the headless runner against a started testbed:
# bob saves a message alice sent him in a DM and lists it with its text; alice deletes it,
# and after bob's ingest the saved entry stays listed as unavailable with null content,
# sender and time; unsaving answers true, then false. Nothing of it reaches the service: no
# request made while bob saves, lists, unsaves or checks a link names the message. A link
# check finds the message only in its own conversation.
# Usage: invoke_saved_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
ingest_dm() { echo "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}"; }
saved_list() { echo 'list_saved_messages {}'; }
last_seq() { control '/_test/requests?since=0' | jq '[.[].seq] | max // 0'; }
# The requests logged after <seq> that name the message anywhere, or a saved-message path.
leaks_since() {
  control "/_test/requests?since=$1" |
    jq --arg m "$message" '[.[] | select((tostring | contains($m)) or (.path | test("bookmark|saved|permalink")))] | length'
}

mapfile -t replies < <(as_alice "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
mapfile -t replies < <(as_bob "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}")
check "bob accepts alice's DM ($dm: ${replies[0]})" test "${replies[0]}" = '{"ok":null}'

message=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .)
mapfile -t replies < <(as_alice \
  "send_message {\"conversationId\":\"$dm\",\"senderId\":\"$alice\",\"content\":\"keep this\",\"messageId\":\"$message\",\"attachments\":[]}")
check "alice sends $message (${replies[0]})" grep -q '"ok"' <<<"${replies[0]}"

mapfile -t replies < <(as_bob "$(ingest_dm)" "$(saved_list)")
check "bob's list starts empty (${replies[1]})" test "$(jq -c .ok <<<"${replies[1]}")" = '[]'

open_unlocked_batch "$bob_data" "$bob"
before=$(last_seq)
ghost=$(say 'toggle_saved_message {"messageId":"01HZZZZZZZZZZZZZZZZZZZZZZZ"}')
check "a message bob never held is refused ($ghost)" \
  grep -q 'cannot save a message this device does not hold' <<<"$ghost"
saved=$(say "toggle_saved_message {\"messageId\":\"$message\"}")
check "bob saves it ($saved)" test "$(jq -c .ok <<<"$saved")" = true
listed=$(say "$(saved_list)")
check "the list holds it available with its text ($listed)" \
  test "$(jq -c '.ok | map([.message_id, .conversation_id, .available, .content, .sender_id])' <<<"$listed")" = \
  "[[\"$message\",\"$dm\",true,\"keep this\",\"$alice\"]]"
found=$(say "resolve_message_permalink {\"conversationId\":\"$dm\",\"messageId\":\"$message\"}")
check "its link is found in the DM ($found)" \
  test "$(jq -c .ok <<<"$found")" = "{\"found\":true,\"conversation_id\":\"$dm\",\"message_id\":\"$message\"}"
elsewhere=$(say "resolve_message_permalink {\"conversationId\":\"01HZYYYYYYYYYYYYYYYYYYYYYY\",\"messageId\":\"$message\"}")
check "and not in another conversation ($elsewhere)" \
  test "$(jq -c .ok <<<"$elsewhere")" = '{"found":false,"conversation_id":null,"message_id":null}'
close_batch
check "no request named the message while bob saved, listed and checked links" test "$(leaks_since "$before")" = 0

mapfile -t replies < <(as_alice "delete_message {\"messageId\":\"$message\",\"userId\":\"$alice\"}")
check "alice deletes it (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
mapfile -t replies < <(as_bob "$(ingest_dm)" "$(saved_list)")
check "after bob's ingest it is listed unavailable with nulls (${replies[1]})" \
  test "$(jq -c '.ok | map([.message_id, .available, .content, .sender_id, .sent_at])' <<<"${replies[1]}")" = \
  "[[\"$message\",false,null,null,null]]"
found=$(as_bob "resolve_message_permalink {\"conversationId\":\"$dm\",\"messageId\":\"$message\"}")
check "its tombstone's link is still found ($found)" test "$(jq -c .ok.found <<<"$found")" = true

open_unlocked_batch "$bob_data" "$bob"
before=$(last_seq)
first=$(say "unsave_message {\"messageId\":\"$message\"}")
second=$(say "unsave_message {\"messageId\":\"$message\"}")
listed=$(say "$(saved_list)")
close_batch
check "unsaving answers true ($first)" test "$(jq -c .ok <<<"$first")" = true
check "then false ($second)" test "$(jq -c .ok <<<"$second")" = false
check "and the list is empty ($listed)" test "$(jq -c .ok <<<"$listed")" = '[]'
check "no request named the message while bob unsaved" test "$(leaks_since "$before")" = 0

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
