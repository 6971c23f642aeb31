#!/usr/bin/env bash
# Sending through the headless runner against a started testbed: alice sends to her group's
# channel (one sealed envelope; the same id again adds nothing), mentions bob (the send names
# him and the relay carries one notice to his inbox room), is refused what no send may do
# before anything is posted, re-seals when the service says the group is behind, survives
# being killed while her post is held or after its answer was lost (a later send delivers
# the message first, once), retries a 503 three times, and with only loopback tries once.
# Usage: invoke_outbox_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")

new_group_with_channel "$alice_data" "$alice"
check "alice has a group with a channel ($channel)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"

# bob is a member of the group on the service (members arrive through invites, seeded here).
seed_group_member "$group" "$bob" bob member

send() {  # send <message id or ""> <content> [extra JSON members]
  local id=${1:+,\"messageId\":\"$1\"}
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"$2\",\"attachments\":[]$id${3:-}}"
}
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
envelopes() { control "/_test/ds/envelopes?conversation_id=$channel"; }
ids_in_log() { envelopes | jq -r '[.envelopes[].id] | join(" ")'; }
alice_log() { find "$alice_data" -name 'venlox.log*' -print0 | sort -z | xargs -0 cat; }
log_count() { alice_log | grep -c -- "$1"; }
posted_bodies() { jq -c 'select(.path == "/v1/messages/send") | .body | fromjson' "$work/testbed/requests.jsonl"; }

# One send: the stored row answers, one sealed envelope lands; the same id adds nothing.
first=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$first" hello)" "$(send "$first" hello)")
check "send_message answers the stored row (${replies[0]})" \
  test "$(jq -c '.ok | [keys_unsorted, .id, .conversation_id, .sender_id, .content, .reply_to_id]' <<<"${replies[0]}")" \
  = "[[\"id\",\"conversation_id\",\"sender_id\",\"content\",\"reply_to_id\",\"thread_id\",\"sent_at\"],\"$first\",\"$channel\",\"$alice\",\"hello\",null]"
check "its sent_at is RFC 3339 UTC" grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\+00:00$' <<<"$(jq -r .ok.sent_at <<<"${replies[0]}")"
check "the same messageId answers the same row (${replies[1]})" test "${replies[1]}" = "${replies[0]}"
check "the log holds one envelope, this one" test "$(ids_in_log)" = "$first"
check "the envelope carries hex ciphertext, a delete token hash, its generation and epoch" \
  test "$(envelopes | jq -r '.envelopes[0] | [(.ciphertext | test("^[0-9a-f]+$")), (.delete_token_hash | type),
    (.generation | type), (.epoch | type), .kind] | join(",")')" = "true,string,number,number,message"
check "it was posted with sender \"sealed\"" \
  test "$(posted_bodies | jq -r 'select(.id == "'"$first"'") | .sender_id' | sort -u)" = sealed

# A mention: the post names bob, and one user_mention reaches his inbox room.
mention=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$mention" '@bob hi' ",\"senderUsername\":\"alice\"")")
check "the mention is sent (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$mention"
check "the post's push_mentions is bob" \
  test "$(posted_bodies | jq -c 'select(.id == "'"$mention"'") | .push_mentions' | sort -u)" = "[\"$bob\"]"
check "the relay carried one user_mention to inbox-bob" \
  test "$(control /_test/ds/writes | jq -c --arg r "inbox-$bob" '[.sent_data[] | select(.room == $r) | .payload.type]')" \
  = '["user_mention"]'

# Refusals: nothing is posted or stored for any of them.
stored_rows() {
  batch_as "$alice_data" "$alice" "read_channel_messages {\"channelId\":\"$channel\",\"limit\":100}" | jq '.ok.messages | length'
}
posts_before=$(posts_to /v1/messages/send)
rows_before=$(stored_rows)
staged_file=$work/picked.txt
echo picked >"$staged_file"
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"x\",\"attachments\":[{\"path\":\"$staged_file\",\"filename\":\"p.txt\",\"contentType\":\"text/plain\"}]}" \
  "$(send 01HZY3K8Q4W5E6R7T8Y9ZABCDI x)" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$bob\",\"content\":\"x\",\"attachments\":[]}" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"x\",\"attachments\":[{\"stagedId\":\"01HZY3K8Q4W5E6R7T8Y9ZABCDE\",\"filename\":\"p.txt\",\"contentType\":\"text/plain\"}]}" \
  "$(send "" "   ")" "$(send "" " \\t\\n\\r\\u00a0\\u3000 ")" "$(send "" "")")
check "a path not picked in a dialog is refused (${replies[0]})" \
  test "${replies[0]}" = '{"error":"send_message: that location was not chosen in a file dialog on this device"}'
check "a malformed messageId is refused (${replies[1]})" test "${replies[1]}" = '{"error":"invalid message id"}'
check "another sender is refused (${replies[2]})" \
  test "${replies[2]}" = '{"error":"send_message: senderId is not the signed-in user"}'
check "a file staged nowhere is refused (${replies[3]})" \
  test "${replies[3]}" = '{"error":"no staged attachment 01HZY3K8Q4W5E6R7T8Y9ZABCDE: it was already sent, discarded, or the session ended"}'
for blank in 4 5 6; do
  check "white space alone is refused (${replies[$blank]})" \
    test "${replies[$blank]}" = '{"error":"send_message: a message needs some text or an attachment"}'
done
check "none of them posted anything" test "$(posts_to /v1/messages/send)" = "$posts_before"
check "nor stored a row" test "$(stored_rows)" = "$rows_before"

# The service says the group is behind: three times re-sealed, the fourth post goes out;
# four times and the send gives up naming its four attempts.
behind() {
  control /_test/override -H 'content-type: application/json' --data-binary \
    "{\"path\":\"/v1/messages/send\",\"status\":409,\"body\":{\"error\":\"epoch_behind\",\"head_epoch\":1,\"head_generation\":0},\"times\":$1}" >/dev/null
}
lines_before=$(log_count 'catching up and re-sealing')
behind 3
three=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$three" 'behind three times')")
check "after three behind answers the message goes out (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$three"
check "three re-seal lines were logged" test "$(($(log_count 'catching up and re-sealing') - lines_before))" = 3
check "the log holds it once" test "$(ids_in_log | tr ' ' '\n' | grep -c "$three")" = 1
behind 4
four=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$four" 'behind four times')")
check "four behind answers end the send (${replies[0]})" \
  test "${replies[0]}" = "{\"error\":\"envelope for $four could not be sealed at the log head after 4 attempts\"}"
control /_test/reset -X POST >/dev/null
# The message given up on is left failed, and every unlock's drain tries it first, so it would
# take the controls below that are meant for the killed sends' own posts, and its claim, left
# by a killed runner, could hold it back until a later send. A flush delivers it here.
mapfile -t replies < <(batch_as "$alice_data" "$alice" 'flush_outbox {}' \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":100}")
check "a flush leaves nothing unsent (${replies[0]})" test "$(jq -c .ok.failed <<<"${replies[0]}")" = '[]'
check "the message given up on is delivered" \
  test "$(jq -c --arg id "$four" '[.ok.messages[] | select(.id == $id) | .send_state]' <<<"${replies[1]}")" = '[null]'
check "the service holds it once" test "$(ids_in_log | tr ' ' '\n' | grep -c "$four")" = 1

# Killed while the post is held, and killed after the stored post's answer was lost: a later
# send delivers each first, and the service holds each id once.
killed_send() {  # killed_send <id> <text>: starts the send, answers once the post is under way
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(send "$1" "$2")" |
    VENLOX_DATA_DIR=$alice_data "$invoke" --batch >/dev/null 2>>"$work/batch.err" &
  sender_pid=$!
}
controls_empty() { test "$(control /_test/controls)" = '[]'; }
lost_answer_logged() { grep -q '"outcome":"stored-then-failed"' "$work/testbed/requests.jsonl"; }

held=$(new_id)
control /_test/delay -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/messages/send","ms":3000}' >/dev/null
killed_send "$held" 'held at the server'
check "the held post reached the server" within 60 controls_empty
kill -9 "$sender_pid"; wait "$sender_pid" 2>/dev/null
# The testbed logs the held post (the one that met the delay) once it has answered it.
held_answered() { jq -e 'select(.path == "/v1/messages/send" and (.controls | index("delay")))' \
  "$work/testbed/requests.jsonl" >/dev/null; }
check "the held post was answered at the server" within 60 held_answered
posted_ids_with() { jq -r "select(.path == \"/v1/messages/send\" and ($1)) | .body | fromjson | .id" "$work/testbed/requests.jsonl"; }
check "the post held at the server was the killed send's own" test "$(posted_ids_with '.controls | index("delay")')" = "$held"
after_held=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$after_held" 'after the held one')")
check "a later send goes out (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$after_held"

lost=$(new_id)
control /_test/store_then_fail -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/messages/send","drop":true}' >/dev/null
killed_send "$lost" 'answer lost'
check "the post was stored and its answer dropped" within 60 lost_answer_logged
kill -9 "$sender_pid"; wait "$sender_pid" 2>/dev/null
check "the post whose answer was lost was the killed send's own" \
  test "$(posted_ids_with '.outcome == "stored-then-failed"')" = "$lost"
after_lost=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$after_lost" 'after the lost answer')")
check "a later send goes out (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$after_lost"
order=$(ids_in_log)
for id in "$held" "$after_held" "$lost" "$after_lost"; do
  check "the service holds $id once" test "$(tr ' ' '\n' <<<"$order" | grep -c "$id")" = 1
done
check "each killed message stands before the later one" \
  test "$(tr ' ' '\n' <<<"$order" | grep -E "^($held|$after_held|$lost|$after_lost)$" | tr '\n' ' ')" \
  = "$held $after_held $lost $after_lost "
# Both killed rows are delivered now: the next send posts only itself. Counted by the ids
# posted, not the posts: on a loaded machine the transport may post one envelope twice.
posts_before=$(posts_to /v1/messages/send)
one_more=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$one_more" 'one more')")
posted_since=$(posted_bodies | tail -n +"$((posts_before + 1))" | jq -r .id | sort -u | paste -sd' ')
check "the next send posts only its own envelope (${posted_since:-nothing})" test "$posted_since" = "$one_more"

# A 503 from the service: each of two messages is tried four times with three retry lines.
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/messages/send","status":503,"body":{"error":"unavailable"},"times":0}' >/dev/null
retries_before=$(log_count 'trying again in')
posts_before=$(posts_to /v1/messages/send)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "" 'first while down')" "$(send "" 'second while down')")
check "both sends fail (${replies[*]})" test "$(printf '%s\n' "${replies[@]}" | grep -c '"error"')" = 2
check "each made four attempts" test "$(($(posts_to /v1/messages/send) - posts_before))" = 8
check "six retry lines, 2s, 5s and 15s for each" \
  test "$(alice_log | grep 'trying again in' | tail -n +$((retries_before + 1)) | grep -oE 'in [0-9]+s$' | tr '\n' ' ')" \
  = "in 2s in 5s in 15s in 2s in 5s in 15s "
down_ids=$(posted_bodies | tail -n 8 | jq -r .id | uniq | paste -sd' ')
control /_test/reset -X POST >/dev/null

# Once the service answers again the drain after the next unlock delivers the two failed
# messages, each once and in order, and a later send goes out too. (The send does not wait for
# that drain, so it may land between them.)
later=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$later" 'after the outage')")
check "the later send goes out (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$later"
delivered_of_outage() { ids_in_log | tr ' ' '\n' | grep -Fx -e "${down_ids% *}" -e "${down_ids#* }" | tr '\n' ' '; }
outage_delivered() { test "$(delivered_of_outage)" = "${down_ids} "; }
check "the two failed messages were delivered once each, in order (${down_ids})" within 30 outage_delivered

# Only loopback in a network namespace of its own, the testbed inside it: one attempt.
if unshare -rn true 2>/dev/null; then
  posts_before=$(posts_to /v1/messages/send)
  ids_before=$work/ids-before.txt
  posted_bodies | jq -r .id | sort -u >"$ids_before"
  retries_before=$(log_count 'trying again in')
  stop_testbed
  unshare -rn bash -c '
    source "$7"
    ip link set lo up
    "$1" --state-dir "$2/testbed" --port-file "$2/ports-ns.json" >/dev/null 2>>"$2/testbed.err" &
    tb=$!
    within 10 test -s "$2/ports-ns.json" || true
    curl -sS "http://127.0.0.1:$(jq -r .http_port "$2/ports-ns.json")/_test/override" -H "content-type: application/json" \
      --data-binary "{\"path\":\"/v1/messages/send\",\"status\":503,\"times\":0}" >/dev/null
    printf "%s\n" "get_session {}" "unlock {\"userId\":\"$3\",\"pin\":\"1234\"}" "$4" |
      VENLOX_DATA_DIR=$5 "$6" --batch 2>>"$2/batch.err" | tail -n +3 >"$2/ns-reply.json"
    kill $tb; wait $tb
  ' ns "$testbed" "$work" "$alice" "$(send "" 'loopback only')" "$alice_data" "$invoke" \
    "$(dirname "$0")/within.sh"
  check "with only loopback the send fails ($(cat "$work/ns-reply.json"))" grep -q '"error"' "$work/ns-reply.json"
  # The unlock that starts the batch drains the outbox too: the two messages left failed above
  # are posted again, so only the posts of the new message count here.
  check "with only loopback there was one attempt" \
    test "$(posted_bodies | jq -r .id | tail -n +$((posts_before + 1)) | grep -cvxF -f "$ids_before")" = 1
  check "and no retry line" test "$(log_count 'trying again in')" = "$retries_before"
else
  offline_skipped="no network namespace (unshare -rn) on this machine"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
if [ -n "${offline_skipped:-}" ]; then
  echo "skipped: the send without a network: $offline_skipped"
  exit 77
fi
echo "all checks passed"
