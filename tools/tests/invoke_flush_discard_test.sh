#!/usr/bin/env bash
# The outbox's recovery through the headless runner against a started testbed: a flush of an
# empty outbox answers four empty lists; two sends that failed while the service answered 503
# are delivered by the next flush in (sent_at, id) order; a discard whose withdrawal is answered
# 503 fails and a later flush still sends the message; a discard of an id never stored answers
# true; read state answers for a conversation of alice's own messages only.
# Usage: invoke_flush_discard_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
# The sends below are meant to fail and wait in the outbox; how often a failed send is tried is
# not what this check is about. With a default route each is tried four times, 2, 5 and 15 s
# apart (tools_invoke_outbox and the outbox's unit tests assert that schedule), which is most
# of this check's time. Where the machine allows it the check runs in a network namespace of
# its own with only loopback, the testbed in it too: there the program, as on a machine that
# is offline, tries a send the service refuses for now once and leaves it failed at once.
if [ -z "${flush_discard_on_loopback:-}" ] && command -v ip >/dev/null && unshare -rn ip link set lo up 2>/dev/null; then
  export flush_discard_on_loopback=1
  exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/testbed_session.sh"

# How many posts a send the service answers 503 makes: the program reads its route table
# (an IPv4 or IPv6 default route on an interface other than loopback) to decide.
has_default_route() {
  awk 'NR > 1 && $2 == "00000000" { found = 1 } END { exit !found }' /proc/net/route 2>/dev/null ||
    awk '$1 ~ /^0+$/ && $2 == "00" && $NF != "lo" { found = 1 } END { exit !found }' /proc/net/ipv6_route 2>/dev/null
}
if has_default_route; then attempts=4; else attempts=1; fi
echo "each send the service refuses for now is tried $attempts time(s) here"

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

# Two sends, every attempt of each answered 503; the flush in the same batch delivers both.
first=$(new_id)
second=$(new_id)
fail_next $((2 * attempts))
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send "$first" one)" "$(send "$second" two)" "flush_outbox {}")
check "both sends fail (${replies[0]} ${replies[1]})" test "$(printf '%s\n' "${replies[@]:0:2}" | grep -c '"error"')" = 2
check "the flush delivers both in order (${replies[2]})" \
  test "$(jq -c .ok <<<"${replies[2]}")" = "{\"delivered\":[\"$first\",\"$second\"],\"failed\":[],\"edits_delivered\":[],\"edits_failed\":[]}"
check "the log holds them once each, in order" test "$(ids_in_log)" = "$first $second"

# A sealed message whose withdrawal is answered 503 stays, and the next flush sends it: its
# send's attempts and then the withdrawal are refused.
kept=$(new_id)
fail_next $((attempts + 1))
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
