#!/usr/bin/env bash
# Two headless accounts on data directories of their own exchange 1,000 messages each way in
# one group channel, both sending at once. Alice's runner is killed (SIGKILL) in the middle of
# her sending and started again: the unlock drains what her outbox still held and she sends
# the rest under the same message ids. Afterwards the service holds each of the 2,000 ids
# once, and both devices read back the same 2,000 ids, each once, in the same order.
# Usage: invoke_channel_exchange_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

per_side=${VENLOX_EXCHANGE_COUNT:-1000}
started=$(date +%s)
mark() { echo "-- $(($(date +%s) - started))s: $1"; }

start_with_alice_group
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }

join_bob_by_invite
check "bob accepts the invite (${joined[0]})" test "${joined[0]}" = '{"ok":null}'
check "bob's device joins the group (${joined[1]:0:200})" grep -q '"ok"' <<<"${joined[1]}"

mark "both enrolled, bob in the group"
# Each side's message ids, made by its own runner, so a restarted sender can repeat a send.
ids_for() {  # ids_for <data> <file>
  yes 'new_message_id {}' | head -n "$per_side" | VENLOX_DATA_DIR=$1 "$invoke" --batch 2>>"$work/batch.err" |
    jq -r .ok >"$2"
}
ids_for "$alice_data" "$work/alice.ids"
ids_for "$bob_data" "$work/bob.ids"
check "each side has $per_side distinct ids" \
  test "$(cat "$work/alice.ids" "$work/bob.ids" | grep -cE '^[0-7][0-9A-HJKMNP-TV-Z]{25}$')-$(sort -u "$work/alice.ids" "$work/bob.ids" | wc -l)" \
  = "$((2 * per_side))-$((2 * per_side))"

sends() {  # sends <sender> <ids file> <first line>: one send per id from that line on
  tail -n +"$3" "$2" | awk -v c="$channel" -v s="$1" -v n="$(($3 - 1))" '{
    n++; printf "send_message {\"conversationId\":\"%s\",\"senderId\":\"%s\",\"content\":\"%s %d\",\"messageId\":\"%s\",\"attachments\":[]}\n", c, s, s, n, $1 }'
}
start_sending() {  # start_sending <data> <user> <ids file> <first line> <replies file>; sets $sender_pid
  { printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$2\",\"pin\":\"1234\"}"; sends "$2" "$3" "$4"; } |
    VENLOX_DATA_DIR=$1 "$invoke" --batch >"$5" 2>>"$work/batch.err" &
  sender_pid=$!
}
answered() { local n; n=$(wc -l <"$1"); echo $((n > 2 ? n - 2 : 0)); }

mark "ids made"
# Both send at once; alice is killed once a third of hers are answered.
start_sending "$bob_data" "$bob" "$work/bob.ids" 1 "$work/bob.replies"
bob_pid=$sender_pid
start_sending "$alice_data" "$alice" "$work/alice.ids" 1 "$work/alice.replies"
alice_pid=$sender_pid
kill_at=$((per_side / 3))
for _ in $(seq 1 3000); do
  [ "$(answered "$work/alice.replies")" -ge "$kill_at" ] && break
  kill -0 "$alice_pid" 2>/dev/null || break
  sleep 0.1
done
kill -9 "$alice_pid" 2>/dev/null
wait "$alice_pid" 2>/dev/null
done_before_kill=$(answered "$work/alice.replies")
check "alice was killed part-way ($done_before_kill of $per_side answered)" \
  test "$done_before_kill" -ge "$kill_at" -a "$done_before_kill" -lt "$per_side"
check "every answer before the kill is a stored message" \
  test "$(tail -n +3 "$work/alice.replies" | grep -c '"ok":{"id"')" = "$done_before_kill"

mark "alice killed"
# Restarted: the unlock drains her outbox, then the unanswered sends go again with their ids.
start_sending "$alice_data" "$alice" "$work/alice.ids" "$((done_before_kill + 1))" "$work/alice-again.replies"
wait "$sender_pid"
wait "$bob_pid"
check "alice's restarted sends are all answered" \
  test "$(tail -n +3 "$work/alice-again.replies" | grep -c '"ok":{"id"')" = "$((per_side - done_before_kill))"
check "bob's sends are all answered" test "$(tail -n +3 "$work/bob.replies" | grep -c '"ok":{"id"')" = "$per_side"

mark "all sent"
# The service holds each id once.
logged=$(control "/_test/ds/envelopes?conversation_id=$channel" | jq -r '.envelopes[] | select(.kind == "message") | .id')
check "the service's log holds the $((2 * per_side)) messages, each once" \
  test "$(sort <<<"$logged" | uniq | wc -l)-$(wc -l <<<"$logged")-$(sort "$work/alice.ids" "$work/bob.ids" | comm -3 - <(sort -u <<<"$logged") | wc -l)" \
  = "$((2 * per_side))-$((2 * per_side))-0"

# Each device ingests and reads the whole channel back, page by page, newest first. A page
# of 200 sealed messages is a long line: it is taken whole by head rather than by the shell's
# byte-at-a-time read (only one answer is ever outstanding).
say_long() {
  echo "$1" >&"${BATCH[1]}"
  timeout 120 head -n 1 <&"${BATCH[0]}"
}
read_all() {  # read_all <data> <user> <out file>: every id the reading commands return, in order
  local reply cursor=null
  open_batch "$1"
  say 'get_session {}' >/dev/null
  say "unlock {\"userId\":\"$2\",\"pin\":\"1234\"}" >/dev/null
  say_long "ingest_channel_envelopes {\"userId\":\"$2\",\"channelId\":\"$channel\"}" >"$3.ingest"
  : >"$3"
  for _ in $(seq 1 $((2 * per_side / 200 + 5))); do
    reply=$(say_long "read_channel_messages {\"channelId\":\"$channel\",\"limit\":200,\"cursor\":$cursor}")
    jq -r '.ok.messages[].id' <<<"$reply" >>"$3"
    cursor=$(jq -c '.ok.next_cursor' <<<"$reply")
    [ "$cursor" = null ] && break
  done
  close_batch
}
read_all "$alice_data" "$alice" "$work/alice.read"
read_all "$bob_data" "$bob" "$work/bob.read"
mark "both ingested and read"
for side in alice bob; do
  check "$side ingests without an error ($(head -c 200 "$work/$side.read.ingest"))" grep -q '"ok"' "$work/$side.read.ingest"
  check "$side reads $((2 * per_side)) messages, each once ($(wc -l <"$work/$side.read") read)" \
    test "$(sort -u "$work/$side.read" | wc -l)-$(wc -l <"$work/$side.read")" = "$((2 * per_side))-$((2 * per_side))"
  check "$side reads exactly the ids that were sent" \
    test "$(sort "$work/alice.ids" "$work/bob.ids" | comm -3 - <(sort -u "$work/$side.read") | wc -l)" = 0
done
check "both read them in the same order" cmp -s "$work/alice.read" "$work/bob.read"
check "each side's own messages read in the order they were sent" \
  test "$(tac "$work/alice.read" | grep -Fxf "$work/alice.ids")" = "$(cat "$work/alice.ids")" \
  -a "$(tac "$work/bob.read" | grep -Fxf "$work/bob.ids")" = "$(cat "$work/bob.ids")"

echo "took $(($(date +%s) - started))s for $per_side messages each way"
if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
