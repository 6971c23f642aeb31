#!/usr/bin/env bash
# Reading a direct message between two people through the headless runner against a
# started testbed: alice writes 120 messages to bob; bob pages back through them (50, 50
# and 20 newest first, at most one directory request for the names), counts them unread,
# marks the DM read (true, then false) and marks her last three read one by one, which
# alice then sees as delivered and read. Bob's ingest posts a delivered receipt into the DM
# but none into a group channel they share. A new message counts as one unread again. On a
# DM of 1,000 messages a limit of -1 reads 50 and 100000 reads 200. Alice's read position,
# saved by her first device, reaches a second device she enrols.
# Usage: invoke_dm_reading_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
send() {  # send <conversation> <sender> <text>
  echo "send_message {\"conversationId\":\"$1\",\"senderId\":\"$2\",\"content\":\"$3\",\"attachments\":[]}"
}
sends() {  # sends <first> <last>: alice's numbered messages to the DM
  for n in $(seq "$1" "$2"); do send "$dm" "$alice" "message $n"; done
}
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
ingest_dm() { echo "ingest_dm_envelopes {\"userId\":\"$1\",\"dmChannelId\":\"$dm\"}"; }
log_size() { control "/_test/ds/envelopes?conversation_id=$1" | jq '.envelopes | length'; }
unread_of() {  # unread_of <answer of get_unread_counts> <conversation>: its count, or none
  jq -r --arg c "$2" '[.ok[] | select(.conversation_id == $c) | .count][0] // "none"' <<<"$1"
}

# The DM, accepted by bob, whose device joins its group.
mapfile -t replies < <(as_alice "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
check "alice opens a DM with bob ($dm)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$dm"
mapfile -t replies < <(as_bob "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}")
check "bob accepts (${replies[0]})" test "${replies[0]}" = '{"ok":null}'

# 120 messages, paged back by bob with the cursors each page returns.
mapfile -t replies < <(as_alice "$(sends 1 120)")
check "alice sent 120 messages" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 120
mapfile -t replies < <(as_bob "$(ingest_dm "$bob")" "get_unread_counts {\"userId\":\"$bob\"}")
check "bob counts 120 unread in the DM (${replies[1]})" test "$(unread_of "${replies[1]}" "$dm")" = 120
directory_before=$(posts_to /v1/directory/users)
read_three_pages "$bob_data" "$bob" "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":50"
check "the pages hold 50, 50 and 20 records (${sizes[*]})" test "${sizes[*]}" = "50 50 20"
check "the last page has no cursor" test "$cursor" = null
check "the first page runs newest first" \
  test "$(jq -r '[.ok.messages[0].content, .ok.messages[49].content] | join(",")' <<<"$first_page")" = \
  "message 120,message 71"
check "at most one directory request for the three reads" \
  test "$(($(posts_to /v1/directory/users) - directory_before))" -le 1

# Bob's ingest owed alice delivered receipts, posted into the DM after her messages.
posters_in_log() {  # the poster of each envelope of <conversation>, in log order
  local ids
  ids=$(control "/_test/ds/envelopes?conversation_id=$1" | jq -c '[.envelopes[].id]')
  world -r --argjson ids "$ids" '[$ids[] as $id | .envelope_posters[$id]] | join(" ")'
}
posters=$(posters_in_log "$dm")
check "the DM's log holds alice's 120 messages, then bob's receipt" \
  test "$(wc -w <<<"${posters//$alice/}")-$(cut -d' ' -f120 <<<"$posters")" = "1-$alice" -a "${posters##* }" = "$bob"
last_three=$(jq -c '[.ok.messages[0:3][].id]' <<<"$first_page")
mapfile -t replies < <(as_bob \
  "mark_conversation_read {\"conversationId\":\"$dm\",\"userId\":\"$bob\"}" \
  "mark_conversation_read {\"conversationId\":\"$dm\",\"userId\":\"$bob\"}" \
  "get_unread_counts {\"userId\":\"$bob\"}" \
  "mark_messages_read {\"conversationId\":\"$dm\",\"userId\":\"$bob\",\"messageIds\":$last_three}")
check "marking the DM read answers true, then false (${replies[0]} ${replies[1]})" \
  test "${replies[0]} ${replies[1]}" = '{"ok":true} {"ok":false}'
check "the DM is no longer unread (${replies[2]})" test "$(unread_of "${replies[2]}" "$dm")" = none
check "bob marks alice's last three read (${replies[3]})" grep -q '"ok"' <<<"${replies[3]}"

mapfile -t replies < <(as_alice "$(ingest_dm "$alice")" \
  "get_conversation_receipts {\"conversationId\":\"$dm\"}")
receipts=${replies[1]}
newest=$(jq -r '.[0]' <<<"$last_three")
check "alice sees bob among those who got her newest message ($receipts)" \
  test "$(jq -r --arg m "$newest" --arg b "$bob" '[.ok[] | select(.message_id == $m) | .delivered_by[] | select(. == $b)] | length' <<<"$receipts")" = 1
check "and among those who read it, with the time" \
  test "$(jq -r --arg m "$newest" --arg b "$bob" '.ok[] | select(.message_id == $m) | [(.read_by | index($b)) != null, .read_at[$b] != null] | all' <<<"$receipts")" = true

# A new message is one unread again.
mapfile -t replies < <(as_alice "$(send "$dm" "$alice" 'one more')")
mapfile -t replies < <(as_bob "$(ingest_dm "$bob")" "get_unread_counts {\"userId\":\"$bob\"}")
check "bob counts the new message alone (${replies[1]})" test "$(unread_of "${replies[1]}" "$dm")" = 1

# In a group channel they share, bob's ingest posts no receipt.
new_group_with_channel "$alice_data" "$alice"
mapfile -t replies < <(as_alice \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$bob\"}")
invite=$(as_bob "get_pending_invites {\"userId\":\"$bob\"}" | jq -r '.ok[0].id')
mapfile -t replies < <(as_bob "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$bob\"}")
mapfile -t replies < <(as_alice \
  "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}" \
  "$(send "$channel" "$alice" 'hello channel')")
check "alice writes in the channel (${replies[1]})" grep -q '"ok"' <<<"${replies[1]}"
channel_log=$(log_size "$channel")
# His welcome poll ingests the group's conversations on joining, so the message is stored
# by then and the ingest after it has no news left to answer.
mapfile -t replies < <(as_bob "poll_mls_welcomes {\"userId\":\"$bob\"}" \
  "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\"}")
check "the ingest after the welcome poll has no news (${replies[1]})" test "${replies[1]}" = '{"ok":[]}'
check "bob's device holds the channel message (${replies[2]})" \
  test "$(jq -r '[.ok.messages[].content] | join(",")' <<<"${replies[2]}")" = "hello channel"
check "and posts no receipt there" test "$(log_size "$channel")" = "$channel_log"

# A DM of 1,000 messages: the default and the largest page.
mapfile -t replies < <(as_alice "$(sends 122 1000)")
check "alice sent 879 more" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 879
mapfile -t replies < <(as_bob "$(ingest_dm "$bob")" \
  "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":-1}" \
  "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":100000}")
check "a limit of -1 reads 50" test "$(jq '.ok.messages | length' <<<"${replies[1]}")" = 50
check "a limit of 100000 reads 200" test "$(jq '.ok.messages | length' <<<"${replies[2]}")" = 200

# Alice's first device reads bob's answer and saves its read positions.
mapfile -t replies < <(as_bob "$(send "$dm" "$bob" 'thanks alice')")
mapfile -t replies < <(as_alice "$(ingest_dm "$alice")" \
  "mark_conversation_read {\"conversationId\":\"$dm\",\"userId\":\"$alice\"}" \
  "refresh_read_cursors {\"userId\":\"$alice\"}")
check "alice marks bob's answer read (${replies[1]})" test "${replies[1]}" = '{"ok":true}'

# Her second device, enrolled by request and approval, learns that position.
second_data=$work/alice2
sign_in_open alice@example.test "$second_data"
reply=$(say "start_device_enrollment {\"userId\":\"$alice\"}")
request=$(jq -r .ok.request_id <<<"$reply")
code=$(jq -r .ok.verification_code <<<"$reply")
mapfile -t replies < <(as_alice \
  "approve_device_enrollment {\"requestId\":\"$request\",\"verificationCode\":\"$code\"}")
check "the first device approves the second (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
say "await_enrollment_approval {\"requestId\":\"$request\"}" >/dev/null
say 'set_pin {"newPin":"1234"}' >/dev/null
reply=$(say "finalize_device_enrollment {\"userId\":\"$alice\"}")
check "the second device is enrolled ($reply)" test "$reply" = '{"ok":null}'
reply=$(say "refresh_read_cursors {\"userId\":\"$alice\"}")
check "its cursors bring the DM ($reply)" \
  test "$(jq -r --arg d "$dm" '[.ok[] | select(. == $d)] | length' <<<"$reply")" = 1
close_batch

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
