#!/usr/bin/env bash
# Reading through the headless runner against a started testbed: alice sends 120 messages
# to her group's channel, then pages back through them with the returned cursors (50, 50
# and 20 records newest first, the last page without a cursor, at most one directory request
# for the names); a limit of -1 reads the default 50 and 100000 at most 200 once the channel
# holds 300; thread replies are summarised and read oldest first, and the last message of
# the channel is the newest.
# Usage: invoke_reading_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_alice_group

send() {  # send <content> [extra JSON members]
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"$1\",\"attachments\":[]${2:-}}"
}
sends() {  # sends <first> <last>: one send line per number
  for n in $(seq "$1" "$2"); do send "message $n"; done
}
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(sends 1 120)")
sent=$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')
check "120 messages were sent ($sent)" test "$sent" = 120

# Three pages in one batch, each with the cursor of the one before.
directory_before=$(posts_to /v1/directory/users)
read_three_pages "$alice_data" "$alice" "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50"
check "the pages hold 50, 50 and 20 records (${sizes[*]})" test "${sizes[*]}" = "50 50 20"
check "the last page has no cursor" test "$cursor" = null
check "the first page runs newest first" \
  test "$(jq -r '[.ok.messages[0].content, .ok.messages[49].content] | join(",")' <<<"$first_page")" = \
  "message 120,message 71"
check "each record names its sender" \
  test "$(jq -r '[.ok.messages[].sender_username] | unique | join(",")' <<<"$first_page")" != ""
check "the record's members come in their order" \
  test "$(jq -c '.ok.messages[0] | keys_unsorted[0:4]' <<<"$first_page")" = \
  '["id","conversation_id","sender_id","sender_username"]'
check "at most one directory request for the three reads" \
  test "$(($(posts_to /v1/directory/users) - directory_before))" -le 1

# Thread replies and the last message.
root=$(jq -r '.ok.messages[49].id' <<<"$first_page")
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "$(send 'reply one' ",\"threadId\":\"$root\"")" "$(send 'reply two' ",\"threadId\":\"$root\"")" \
  "list_thread_summaries {\"conversationId\":\"$channel\"}" \
  "read_thread_messages {\"threadId\":\"$root\"}" \
  "read_last_messages {\"conversationIds\":[\"$channel\",\"$channel\"]}" \
  "read_last_messages {\"conversationIds\":[]}")
check "the thread is summarised with two replies (${replies[2]})" \
  test "$(jq -c '[.ok[] | [.thread_id, .reply_count]]' <<<"${replies[2]}")" = "[[\"$root\",2]]"
check "the thread reads oldest first" \
  test "$(jq -r '[.ok[].content] | join(",")' <<<"${replies[3]}")" = "reply one,reply two"
check "the channel's last message is the newest reply, once" \
  test "$(jq -r '[.ok[].content] | join(",")' <<<"${replies[4]}")" = "reply two"
check "no ids, no messages (${replies[5]})" test "${replies[5]}" = '{"ok":[]}'

# Receipts on her own messages: none to show, nothing of hers to mark read.
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "get_conversation_receipts {\"conversationId\":\"$channel\"}" \
  "mark_messages_read {\"conversationId\":\"$channel\",\"userId\":\"$alice\",\"messageIds\":[\"$root\"]}" \
  "mark_messages_read {\"conversationId\":\"$channel\",\"userId\":\"$alice\",\"messageIds\":[]}")
check "no receipts yet (${replies[0]})" test "${replies[0]}" = '{"ok":[]}'
check "marking her own message read answers null (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
check "marking nothing answers null (${replies[2]})" test "${replies[2]}" = '{"ok":null}'

# 300 messages, more than either page holds (sending them is most of what this check spends):
# the default limit stands in for a negative one, and 200 caps a huge one.
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(sends 121 298)")
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":-1}" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":100000}" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":0}")
check "a limit of -1 reads 50" test "$(jq '.ok.messages | length' <<<"${replies[0]}")" = 50
check "a limit of 100000 reads 200" test "$(jq '.ok.messages | length' <<<"${replies[1]}")" = 200
check "a limit of 0 reads an empty page (${replies[2]})" test "${replies[2]}" = '{"ok":{"messages":[],"next_cursor":null}}'

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
