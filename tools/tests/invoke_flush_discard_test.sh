#!/usr/bin/env bash
# The outbox's recovery through the headless runner against a started testbed: a flush of an
# empty outbox answers four empty lists; two sends that failed while the service answered 503
# are delivered by the next flush in (sent_at, id) order; a discard whose withdrawal is answered
# 503 fails and a later flush still sends the message; a discard of an id never stored answers
# true; read state answers for a conversation of alice's own messages only.
# Usage: invoke_flush_discard_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_alice_group

send() { echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"$2\",\"messageId\":\"$1\",\"attachments\":[]}"; }
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
ids_in_log() { control "/_test/ds/envelopes?conversation_id=$channel" | jq -r '[.envelopes[].id] | join(" ")'; }
fail_next() {  # fail_next <posts>: the next posts of the send route are answered 503
  control /_test/override -H 'content-type: application/json' \
    --data-binary "{\"path\":\"/v1/messages/send\",\"status\":503,\"body\":{\"error\":\"unavailable\"},\"times\":$1}" >/dev/null
}
empty='{"delivered":[],"failed":[],"edits_delivered":[],"edits_failed":[]}'

mapfile -t replies < <(batch_as "$alice_data" "$alice" "flush_outbox {}")
check "an empty outbox flushes to four empty lists (${replies[0]})" test "$(jq -c .ok <<<"${replies[0]}")" = "$empty"

# Two sends, four attempts each, all answered 503; the flush in the same batch delivers both.
first=$(new_id)
second=$(new_id)
fail_next 8
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$first" one)" "$(send "$second" two)" "flush_outbox {}")
check "both sends fail (${replies[0]} ${replies[1]})" test "$(printf '%s\n' "${replies[@]:0:2}" | grep -c '"error"')" = 2
check "the flush delivers both in order (${replies[2]})" \
  test "$(jq -c .ok <<<"${replies[2]}")" = "{\"delivered\":[\"$first\",\"$second\"],\"failed\":[],\"edits_delivered\":[],\"edits_failed\":[]}"
check "the log holds them once each, in order" test "$(ids_in_log)" = "$first $second"

# A sealed message whose withdrawal is answered 503 stays, and the next flush sends it.
kept=$(new_id)
fail_next 5
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$kept" kept)" \
  "discard_unsent_message {\"messageId\":\"$kept\"}" "flush_outbox {}" \
  "discard_unsent_message {\"messageId\":\"01HZY3K8Q4W5E6R7T8Y9ZABCDE\"}")
check "the discard fails while the withdrawal is refused for now (${replies[1]})" grep -q '"error"' <<<"${replies[1]}"
check "the flush sends the message (${replies[2]})" test "$(jq -c .ok.delivered <<<"${replies[2]}")" = "[\"$kept\"]"
check "a discard of an id never stored answers true (${replies[3]})" test "$(jq -c .ok <<<"${replies[3]}")" = true
check "the log ends with the kept message" test "$(ids_in_log)" = "$first $second $kept"

# Read state of a conversation holding only alice's own messages.
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "mark_conversation_read {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}" \
  "get_unread_counts {\"userId\":\"$alice\"}" "refresh_read_cursors {\"userId\":\"$alice\"}")
check "nothing of others to mark read (${replies[0]})" test "$(jq -c .ok <<<"${replies[0]}")" = false
check "no unread counts (${replies[1]})" test "$(jq -c .ok <<<"${replies[1]}")" = '[]'
check "no cursors moved (${replies[2]})" test "$(jq -c .ok <<<"${replies[2]}")" = '[]'

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
