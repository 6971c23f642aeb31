#!/usr/bin/env bash
# Edits and deletes through the headless runner against a started testbed, in a group channel
# and in a direct message between alice and bob: an edit of a sent message answers null and
# the page shows the new text with "edited_at" and no "edit_state" (in the DM bob reads it
# after his ingest); an edit the service stores but answers 500 shows "edit_state":"failed",
# and after the process is killed and started again the drain posts the same envelope id and
# the page shows the edit; a failing edit is listed by flush_outbox in "edits_failed" until
# the service answers again; an own delete sends one redaction and one delete naming alice as
# sender and actor, and leaves a tombstone (which bob sees in the DM); an admin deletes a
# message of someone else without a redaction and without a token, a plain member is refused,
# bob may not delete alice's DM message, and an actor other than the signed-in user is
# refused before anything is sent.
# Usage: invoke_edit_delete_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group
check "bob joins the group as a plain member (${joined[0]})" \
  test "$(world -r --arg g "$group" --arg b "$bob" '.groups[] | select(.group.id == $g) | .members[] | select(.user_id == $b) | .role')" = member

# The conversation the steps below act in: $conv, read with $read (channel or DM).
use_channel() { conv=$channel; read="read_channel_messages {\"channelId\":\"$channel\",\"limit\":50}"; }
use_dm() { conv=$dm; read="read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":50}"; }
send() { echo "send_message {\"conversationId\":\"$conv\",\"senderId\":\"$alice\",\"content\":\"$2\",\"messageId\":\"$1\",\"attachments\":[]}"; }
edit() { echo "edit_message {\"conversationId\":\"$conv\",\"messageId\":\"$1\",\"userId\":\"$alice\",\"newContent\":\"$2\"}"; }
page() { echo "$read"; }
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
record() { jq -c --arg id "$2" '.ok.messages[] | select(.id == $id)' <<<"$1"; }
brief() { jq -c '{content, edited_at, edit_state, deleted_at}' <<<"$1"; }
bodies() { jq -c --arg p "$1" 'select(.path == $p) | .body | fromjson' "$work/testbed/requests.jsonl"; }
edit_envelopes() { control "/_test/ds/envelopes?conversation_id=$conv" | jq '[.envelopes[] | select(.kind == "edit")] | length'; }

# An edit of a sent message; sets $first.
sent_message_edited() {
  first=$(new_id)
  mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$first" original)" "$(edit "$first" changed)" "$(page)")
  check "the edit answers null (${replies[1]})" test "$(jq -c .ok <<<"${replies[1]}")" = null
  row=$(record "${replies[2]}" "$first")
  check "the page shows the new text ($(brief "$row"))" test "$(jq -r .content <<<"$row")" = changed
  check "with edited_at" test "$(jq -r '.edited_at // empty' <<<"$row")" != ""
  check "and no edit_state" test "$(jq -r 'has("edit_state")' <<<"$row")" = false
}

# Stored by the service, answered 500: failed here; killed and restarted, the drain posts the
# same envelope again.
stored_edit_failed_then_drained() {
  local posts_before logged_before edit_ids
  posts_before=$(bodies /v1/messages/edit | wc -l)
  logged_before=$(edit_envelopes)
  control /_test/store_then_fail -H 'content-type: application/json' \
    --data-binary '{"path":"/v1/messages/edit","status":500}' >/dev/null
  open_batch "$alice_data"
  say 'get_session {}' >/dev/null
  say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
  failed_edit=$(say "$(edit "$first" 'second try')")
  check "the edit fails ($failed_edit)" grep -q '"error"' <<<"$failed_edit"
  row=$(record "$(say "$(page)")" "$first")
  check "the page shows the failed edit ($(brief "$row"))" test "$(jq -r .edit_state <<<"$row")" = failed
  kill -9 "$BATCH_PID"; wait "$BATCH_PID" 2>/dev/null
  mapfile -t replies < <(batch_as "$alice_data" "$alice" "flush_outbox {}" "$(page)")
  row=$(record "${replies[1]}" "$first")
  check "after the restart the page shows the edit ($(brief "$row"))" test "$(jq -r .content <<<"$row")" = "second try"
  check "without edit_state" test "$(jq -r 'has("edit_state")' <<<"$row")" = false
  edit_ids=$(bodies /v1/messages/edit | jq -r .envelope_id | tail -n +$((posts_before + 1)))
  check "two posts of one envelope id ($edit_ids)" test "$(sort -u <<<"$edit_ids" | wc -l)$(wc -l <<<"$edit_ids")" = 12
  check "the log holds that edit once" test "$(($(edit_envelopes) - logged_before))" = 1
}

use_channel
sent_message_edited
stored_edit_failed_then_drained

# flush_outbox lists a failing edit as failed, and as delivered once the service answers.
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/messages/edit","status":500,"body":{"error":"down"},"times":0}' >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(edit "$first" third)" "flush_outbox {}")
check "the flush lists the edit as failed (${replies[1]})" test "$(jq -c .ok.edits_failed <<<"${replies[1]}")" = "[\"$first\"]"
control /_test/reset -X POST >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" "flush_outbox {}")
check "after the reset it is delivered (${replies[0]})" test "$(jq -c .ok.edits_delivered <<<"${replies[0]}")" = "[\"$first\"]"

# An own delete: one redaction, one delete naming alice twice, a tombstone; sets $own. The
# arguments, when given, are a command run between the send and the delete.
own_delete() {
  own=$(new_id)
  mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$own" 'to delete')")
  "$@"
  sends_before=$(bodies /v1/messages/send | wc -l)
  deletes_before=$(bodies /v1/messages/delete | wc -l)
  mapfile -t replies < <(batch_as "$alice_data" "$alice" \
    "delete_message {\"messageId\":\"$own\",\"userId\":\"$alice\"}" "$(page)")
  check "the delete answers null (${replies[0]})" test "$(jq -c .ok <<<"${replies[0]}")" = null
  check "one redaction was sent" test "$(( $(bodies /v1/messages/send | wc -l) - sends_before ))" = 1
  check "and one delete" test "$(( $(bodies /v1/messages/delete | wc -l) - deletes_before ))" = 1
  delete=$(bodies /v1/messages/delete | tail -1)
  check "the delete names alice as sender and actor ($delete)" \
    test "$(jq -r '.msg_sender_id + " " + .actor_id' <<<"$delete")" = "$alice $alice"
  row=$(record "${replies[1]}" "$own")
  check "the row is a tombstone ($(brief "$row"))" test "$(jq -c '[.content, (.deleted_at != null)]' <<<"$row")" = '[null,true]'
}
own_delete

# Someone else's message, known only to the service: bob (a plain member) is refused, alice
# (the group's admin) deletes it without a redaction and without a token; a foreign actor is
# refused before anything is sent.
theirs=01HZY3K8Q4W5E6R7T8Y9ZABCDE
control /_test/ds/seed -H 'content-type: application/json' \
  --data-binary "{\"messages\":[{\"id\":\"$theirs\",\"conversation_id\":\"$channel\"}]}" >/dev/null
mapfile -t replies < <(batch_as "$bob_data" "$bob" "delete_message {\"messageId\":\"$theirs\",\"userId\":\"$bob\"}")
check "a plain member is refused (${replies[0]})" grep -q 'core_error:group_admin_only: ' <<<"${replies[0]}"
deletes_before=$(bodies /v1/messages/delete | wc -l)
sends_before=$(bodies /v1/messages/send | wc -l)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "delete_message {\"messageId\":\"$theirs\",\"userId\":\"$bob\"}")
check "a foreign actor is refused (${replies[0]})" grep -q 'core_error:message_unavailable: ' <<<"${replies[0]}"
check "and nothing was sent" test "$(bodies /v1/messages/delete | wc -l)" = "$deletes_before"
mapfile -t replies < <(batch_as "$alice_data" "$alice" "delete_message {\"messageId\":\"$theirs\",\"userId\":\"$alice\"}")
check "the admin deletes it (${replies[0]})" test "$(jq -c .ok <<<"${replies[0]}")" = null
delete=$(bodies /v1/messages/delete | tail -1)
check "without a token ($delete)" test "$(jq -c .delete_token <<<"$delete")" = null
check "and without a redaction" test "$(bodies /v1/messages/send | wc -l)" = "$sends_before"

# The same in a direct message alice opens with bob, who reads each change after his ingest;
# there only the sender may delete a message.
mapfile -t replies < <(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
mapfile -t replies < <(batch_as "$bob_data" "$bob" "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}")
check "bob accepts alice's DM ($dm: ${replies[0]})" test "${replies[0]}" = '{"ok":null}'
use_dm
bob_reads() {  # bob's page of the DM after his ingest
  batch_as "$bob_data" "$bob" "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}" "$read" | tail -1
}
sent_message_edited
row=$(record "$(bob_reads)" "$first")
check "bob reads the edit in the DM ($(brief "$row"))" \
  test "$(jq -c '[.content, (.edited_at != null), has("edit_state")]' <<<"$row")" = '["changed",true,false]'
stored_edit_failed_then_drained
row=$(record "$(bob_reads)" "$first")
check "bob reads the drained edit ($(brief "$row"))" test "$(jq -r .content <<<"$row")" = "second try"
bob_holds_own() {
  row=$(record "$(bob_reads)" "$own")
  check "bob holds alice's message before she deletes it ($(brief "$row"))" test "$(jq -r .content <<<"$row")" = "to delete"
}
own_delete bob_holds_own
row=$(record "$(bob_reads)" "$own")
check "bob reads the tombstone ($(brief "$row"))" test "$(jq -c '[.content, (.deleted_at != null)]' <<<"$row")" = '[null,true]'
deletes_before=$(bodies /v1/messages/delete | wc -l)
sends_before=$(bodies /v1/messages/send | wc -l)
mapfile -t replies < <(batch_as "$bob_data" "$bob" "delete_message {\"messageId\":\"$first\",\"userId\":\"$bob\"}")
check "bob may not delete alice's DM message (${replies[0]})" grep -q 'core_error:sender_only_delete: ' <<<"${replies[0]}"
check "and nothing was sent for it" \
  test "$(bodies /v1/messages/delete | wc -l) $(bodies /v1/messages/send | wc -l)" = "$deletes_before $sends_before"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
