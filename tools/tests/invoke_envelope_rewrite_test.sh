#!/usr/bin/env bash
# The service rewrites one field of bob's envelopes before alice's catch-up: her next catch-up
# of the channel is served, through /_test/override, the answer the testbed would give her with
# that one envelope changed. Every rewrite is refused with one log line naming the field, and
# nothing of it lands: no row in another channel, no forged reply, no edit moved to another
# message or shown as a new one, no time or id kept as sent. Bob's honest message of the same
# answer arrives each time. A forged sender_id changes nothing: the row names bob.
# Usage: invoke_envelope_rewrite_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group
check "bob joins the group (${joined[0]})" test "${joined[0]}" = '{"ok":null}'
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
reply=$(as_alice "create_channel {\"groupId\":\"$group\",\"name\":\"second\",\"creatorId\":\"$alice\"}")
second=$(jq -r '.ok.id // empty' <<<"$reply")
check "alice adds a second channel to the group ($second)" test -n "$second"

alice_device=$(world -r --arg u "$alice" '.devices[] | select(.user_id == $u) | .device_id' | head -1)
alice_log="$(server_dir "$alice_data")/logs/venlox.log"
bob_id() { VENLOX_DATA_DIR=$bob_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
send() {  # send <id> <text> [<reply to>]
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$bob\",\"content\":\"$2\",\"messageId\":\"$1\",\"attachments\":[]${3:+,\"replyToId\":\"$3\"}}"
}
edit() { echo "edit_message {\"conversationId\":\"$channel\",\"messageId\":\"$1\",\"userId\":\"$bob\",\"newContent\":\"$2\"}"; }
# Alice's device runs in one process from here on, as the window does: her first ingest maps
# the channel to its group, every later one asks the service once.
open_batch "$alice_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
ingest() { say "ingest_channel_envelopes {\"userId\":\"$alice\",\"channelId\":\"$channel\"}"; }
page() { say "read_channel_messages {\"channelId\":\"$1\",\"limit\":100}"; }
row() { jq -c --arg id "$2" '.ok.messages[] | select(.id == $id)' <<<"$1"; }
refusals() { grep -c "refused — $1:" "$alice_log" 2>/dev/null; }

# Two messages of bob's that alice takes in honestly: what the rewrites aim at.
first=$(bob_id)
other=$(bob_id)
as_bob "$(send "$first" 'first target')" "$(send "$other" 'other target')" >/dev/null
taken=$(ingest)
check "alice takes in bob's first messages ($(head -c 200 <<<"$taken"))" grep -q '"ok"' <<<"$taken"
first_page=$(page "$channel")
check "with their texts" test "$(row "$first_page" "$first" | jq -r .content)" = "first target"

# Alice's next catch-up is answered with the envelope <id> of <kind> changed by the jq
# expression <change> (run on that envelope, with $alice and $second set); the JSON text
# "@raw@" in the result becomes <raw>, for numbers jq cannot hold exactly. Her ingest asks for
# the envelopes of the channel's group (the group and its channels share one MLS group): the
# answer is the testbed's own for that request.
serve_rewritten() {
  local id=$1 kind=$2 change=$3 raw=${4:-} preview
  preview=$(control /_test/ds/catch-up -H 'content-type: application/json' --data-binary \
    "{\"conversation_id\":\"$group\",\"want_envelopes\":true,\"want_dm\":true,\"want_roster\":false,\"want_membership_version\":true,\"pending_in_suite\":82,\"want_blocked\":true,\"user_id\":\"$alice\",\"device_id\":\"$alice_device\"}")
  # The logs' heads are left out: an answer that named them would be refused whole for an
  # envelope moved past the head of the channel it now claims, before any field is checked.
  jq -c --arg id "$id" --arg kind "$kind" --arg alice "$alice" --arg second "$second" \
    "{path: \"/v1/conversations/catch-up\", times: 1, status: 200,
      body: (del(.seq_heads) | .envelopes |= map(if .id == \$id and .kind == \$kind then ($change) else . end))}" \
    <<<"$preview" >"$work/override.json"
  [ -n "$raw" ] && sed -i "s/\"@raw@\"/$raw/" "$work/override.json"
  check "the envelope to rewrite is in alice's answer once" \
    test "$(jq --arg id "$id" --arg kind "$kind" '[.envelopes[] | select(.id == $id and .kind == $kind)] | length' <<<"$preview")" = 1
  control /_test/override -H 'content-type: application/json' --data-binary "@$work/override.json" >/dev/null
}

# One rewrite: bob sends the envelope to be rewritten (a message, or an edit of $first) and
# an honest message; alice's catch-up is served with the first changed. Sets $sent (the
# rewritten envelope's id as bob sent it), $honest and $after (alice's channel page after).
rewrite() {  # rewrite <name> <field refused> <kind> <change>
  local name=$1 field=$2 kind=$3 change=$4 before taken lines sends
  honest=$(bob_id)
  if [ "$kind" = edit ]; then
    sends=$(as_bob "$(edit "$first" "edited ($name)")" "$(send "$honest" "honest ($name)")")
    sent=$(control "/_test/ds/envelopes?conversation_id=$channel" | jq -r '[.envelopes[] | select(.kind == "edit")] | last | .id')
  else
    sent=$(bob_id)
    sends=$(as_bob "$(send "$sent" "rewritten ($name)")" "$(send "$honest" "honest ($name)")")
  fi
  check "$name: bob's sends are answered ($(tr '\n' ' ' <<<"$sends" | head -c 300))" \
    test "$(grep -c '"ok"' <<<"$sends")" = 2
  before=$(refusals "$field")
  serve_rewritten "$sent" "$kind" "$change"
  taken=$(ingest)
  after=$(page "$channel")
  check "$name: alice's ingest answers ($(head -c 200 <<<"$taken"))" grep -q '"ok"' <<<"$taken"
  check "$name: the catch-up of her ingest was the rewritten answer" test "$(rewritten_reads)" = "$((++served))"
  lines=$(($(refusals "$field") - before))
  check "$name: one log line names \`$field\` ($lines)" test "$lines" = 1
  check "$name: bob's honest message arrives" test "$(row "$after" "$honest" | jq -r .content)" = "honest ($name)"
  check "$name: the targets keep their texts" \
    test "$(row "$after" "$first" | jq -r .content)/$(row "$after" "$other" | jq -r .content)" = "first target/other target"
}
# How many catch-ups that asked for envelopes were answered by an override.
rewritten_reads() {
  jq -c 'select(.path == "/v1/conversations/catch-up" and ((.controls // []) | index("override")))
         | .body | fromjson | select(.want_envelopes)' "$work/testbed/requests.jsonl" | wc -l
}
served=0
absent() { test -z "$(row "$1" "$2")"; }

rewrite "another channel" conversation_id message '.conversation_id = $second'
check "another channel: the message is in neither channel" absent "$after" "$sent"
second_page=$(page "$second")
check "another channel: the second channel stays empty" test "$(jq '.ok.messages | length' <<<"$second_page")" = 0

rewrite "a forged reply" reply_to_id message ".reply_to_id = \"$first\""
check "a forged reply: not stored" absent "$after" "$sent"
check "a forged reply: no row replies to the target" \
  test "$(jq --arg t "$first" '[.ok.messages[] | select(.reply_to_id == $t)] | length' <<<"$after")" = 0

rewrite "a time in 1999" sent_at message '.sent_at = "1999-01-01T00:00:00+00:00"'
check "a time in 1999: not stored" absent "$after" "$sent"
rewrite "no time" sent_at message '.sent_at = "not a time"'
check "no time: not stored" absent "$after" "$sent"

for new_id in '' '../../etc/passwd' "$(head -c 102400 /dev/zero | tr '\0' 'A')"; do
  name="an id of ${#new_id} bytes (${new_id:0:20})"
  rewrite "$name" id message ".id = \"$new_id\""
  check "$name: neither id is stored" \
    test "$(jq --arg a "$sent" --arg b "$new_id" '[.ok.messages[] | select(.id == $a or .id == $b)] | length' <<<"$after")" = 0
done

rewrite "an edit moved to the other message" target_message_id edit ".target_message_id = \"$other\""
rewrite "an edit shown as a new message" id edit '.kind = "message" | .id = "01ARZ3NDEKTSV4RRFFQ69G5FAV" | .target_message_id = null'
check "an edit shown as a new message: no such row" absent "$after" 01ARZ3NDEKTSV4RRFFQ69G5FAV

# A forged sender is not a rewrite the ingest needs to catch: the row names the MLS sender.
forged=$(bob_id)
as_bob "$(send "$forged" 'signed by bob')" >/dev/null
serve_rewritten "$forged" message '.sender_id = $alice'
ingest >/dev/null
after=$(page "$channel")
check "a forged sender_id: the message names bob" test "$(row "$after" "$forged" | jq -r .sender_id)" = "$bob"

# Sequence numbers that are no sequence number refuse the whole answer: nothing of it is
# stored and no watermark is owed from it; the next honest catch-up brings the message.
held=()
for seq in '"seven"' 1.5 18446744073709551615; do
  id=$(bob_id)
  held+=("$id")
  as_bob "$(send "$id" "held")" >/dev/null
  serve_rewritten "$id" message '.seq = "@raw@"' "$seq"
  taken=$(ingest)
  check "seq $seq: the ingest fails to read the answer ($(head -c 200 <<<"$taken"))" \
    grep -q '"error":"ds_post /v1/conversations/catch-up decode: ' <<<"$taken"
  after=$(page "$channel")
  check "seq $seq: nothing of the answer is stored" absent "$after" "$id"
done
check "no watermark below 0 was ever posted" test "$(jq -r 'select(.path == "/v1/watermarks/advance") | .body' \
  "$work/testbed/requests.jsonl" | jq -s '[.[] | select(.last_seq < 0)] | length')" = 0
ingest >/dev/null
after=$(page "$channel")
for id in "${held[@]}"; do check "the honest catch-up brings $id" test -n "$(row "$after" "$id")"; done

# What bob's program seals and posts as it is: a reply, an edit and a delete (its redaction)
# pass every check and land as he sent them.
reply_id=$(bob_id)
refusals_before=$(grep -c "refused —" "$alice_log")
sends=$(as_bob "$(send "$reply_id" 'a true reply' "$first")" "$(edit "$first" 'first, edited by bob')" \
  "delete_message {\"messageId\":\"$other\",\"userId\":\"$bob\"}")
check "bob's reply, edit and delete are answered ($(tr '\n' ' ' <<<"$sends" | head -c 300))" \
  test "$(grep -c '"ok"' <<<"$sends")" = 3
ingest >/dev/null
after=$(page "$channel")
check "his reply names its target" test "$(row "$after" "$reply_id" | jq -r .reply_to_id)" = "$first"
check "his edit applies" test "$(row "$after" "$first" | jq -r .content)" = "first, edited by bob"
check "his delete applies" test "$(row "$after" "$other" | jq -r '.deleted_at != null and .content == null')" = true
check "none of them is refused" test "$(grep -c "refused —" "$alice_log")" = "$refusals_before"
check "his times are his own, not marked as the service's" \
  test "$(jq '[.ok.messages[] | select(.sent_at_from_service)] | length' <<<"$after")" = 0

check "no placeholder was written for a refused envelope" \
  test "$(jq '[.ok.messages[] | select(.undecryptable)] | length' <<<"$after")" = 0
close_batch

if [ "$failures" -ne 0 ]; then
  echo "--- alice's log"; grep -a "refused\|\[ingest\]" "$alice_log" | cut -c1-300 | tail -40
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
