#!/usr/bin/env bash
# A garbled catch-up answer loses nothing: bob sends five messages, and alice's next catch-up
# of the channel is served, through /_test/override, the testbed's own answer with the
# ciphertext of all five broken (their "mls:" form taken off). Alice's device shows the five
# at once as undecryptable, logs a line for each, and does not let the service's cursor pass
# them; the next catch-up is the honest answer, and all five open as bob wrote them. A copy
# that stays broken through three reads is passed, and stays shown as undecryptable.
# Usage: invoke_unreadable_envelopes_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group
check "bob joins the group (${joined[0]})" test "${joined[0]}" = '{"ok":null}'
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
alice_device=$(world -r --arg u "$alice" '.devices[] | select(.user_id == $u) | .device_id' | head -1)
alice_log="$(server_dir "$alice_data")/logs/venlox.log"
bob_id() { VENLOX_DATA_DIR=$bob_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
send() {  # send <id> <text>
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$bob\",\"content\":\"$2\",\"messageId\":\"$1\",\"attachments\":[]}"
}
open_batch "$alice_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
ingest() { say "ingest_channel_envelopes {\"userId\":\"$alice\",\"channelId\":\"$channel\"}"; }
page() { say "read_channel_messages {\"channelId\":\"$channel\",\"limit\":100}"; }
alice_cursor() {
  world -r --arg u "$alice" --arg d "$alice_device" --arg c "$channel" \
    '[.device_cursors[] | select(.user_id == $u and .device_id == $d and .conversation_id == $c) | .last_seq] | first // 0'
}

# Alice's next catch-up is answered, <times> times, with the testbed's own answer for it in
# which the envelopes <ids...> carry their ciphertext without its "mls:" form.
serve_broken() {
  local times=$1 preview ids
  shift
  ids=$(printf '%s\n' "$@" | jq -R . | jq -sc .)
  preview=$(control /_test/ds/catch-up -H 'content-type: application/json' --data-binary \
    "{\"conversation_id\":\"$group\",\"want_envelopes\":true,\"want_dm\":true,\"want_roster\":false,\"want_membership_version\":true,\"pending_in_suite\":82,\"want_blocked\":true,\"user_id\":\"$alice\",\"device_id\":\"$alice_device\"}")
  jq -c --argjson ids "$ids" --argjson times "$times" \
    '{path: "/v1/conversations/catch-up", times: $times, status: 200,
      body: (.envelopes |= map(if (.id as $id | $ids | index($id)) != null then .ciphertext |= ltrimstr("mls:") else . end))}' \
    <<<"$preview" >"$work/override.json"
  check "all $# envelopes to break are in alice's answer" \
    test "$(jq --argjson ids "$ids" '[.envelopes[] | select(.id as $id | $ids | index($id) != null)] | length' <<<"$preview")" = "$#"
  control /_test/override -H 'content-type: application/json' --data-binary "@$work/override.json" >/dev/null
}

# Alice takes in what there is first, so that her catch-ups from here on are her ingests' own.
first=$(bob_id)
as_bob "$(send "$first" 'before')" >/dev/null
taken=$(ingest)
check "alice takes in bob's first message ($(head -c 160 <<<"$taken"))" grep -q "$first" <<<"$taken"

# Five messages, all served broken once, then honestly.
ids=()
sends=()
for n in 1 2 3 4 5; do
  ids+=("$(bob_id)")
  sends+=("$(send "${ids[-1]}" "message $n")")
done
as_bob "${sends[@]}" >/dev/null
cursor_before=$(alice_cursor)
serve_broken 1 "${ids[@]}"
taken=$(ingest)
check "alice's garbled catch-up answers ($(head -c 160 <<<"$taken"))" grep -q '"ok"' <<<"$taken"
broken_page=$(page)
for id in "${ids[@]}"; do
  check "message $id is shown as undecryptable" \
    test "$(jq -r --arg id "$id" '.ok.messages[] | select(.id == $id) | .undecryptable' <<<"$broken_page")" = true
  check "with a log line saying why" grep -q "message $id (seq [0-9]*) is not a readable MLS message" "$alice_log"
done
check "the service's cursor for alice did not pass them ($(alice_cursor), was $cursor_before)" \
  test "$(alice_cursor)" = "$cursor_before"

taken=$(ingest)
check "alice's honest catch-up answers ($(head -c 160 <<<"$taken"))" grep -q '"ok"' <<<"$taken"
honest_page=$(page)
for n in 1 2 3 4 5; do
  id=${ids[$((n - 1))]}
  check "message $n opens as bob wrote it" \
    test "$(jq -r --arg id "$id" '.ok.messages[] | select(.id == $id) | .content' <<<"$honest_page")" = "message $n"
done
check "none of the five is undecryptable any more" \
  test "$(jq '[.ok.messages[] | select(.undecryptable)] | length' <<<"$honest_page")" = 0

# A copy broken for good: three reads, then passed, and shown as undecryptable for good.
lasting=$(bob_id)
after=$(bob_id)
as_bob "$(send "$lasting" "broken for good")" "$(send "$after" "after it")" >/dev/null
serve_broken 3 "$lasting"
for read in 1 2 3; do ingest >/dev/null; done
check "after three reads it is passed" grep -q "message $lasting was unreadable in 3 reads" "$alice_log"
ingest >/dev/null
final_page=$(page)
check "and stays shown as undecryptable" \
  test "$(jq -r --arg id "$lasting" '.ok.messages[] | select(.id == $id) | .undecryptable' <<<"$final_page")" = true
check "while the message after it arrived" \
  test "$(jq -r --arg id "$after" '.ok.messages[] | select(.id == $id) | .content' <<<"$final_page")" = "after it"
close_batch

if [ "$failures" -ne 0 ]; then
  echo "--- alice's log"; grep -a "\[ingest\]\|\[loss\]" "$alice_log" | cut -c1-300 | tail -40
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
