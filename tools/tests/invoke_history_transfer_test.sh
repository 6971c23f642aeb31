#!/usr/bin/env bash
# Copying alice's history to a new device through the headless runner against a started
# testbed: her device A holds a group channel of 400 messages and a DM with bob of 60 (some
# read by bob); A links device B, whose groups join; B lists A first as the device that
# approved it and asks it by "link"; A sees the request without a PIN requirement, approves
# without one, both run the copy with progress events to the end, and B reads all 460
# messages with A's texts. A second request while one is open is refused; a "sibling" request
# needs the PIN (a wrong one counts); cancelling on B while A sends ends both. A third device
# C asks too, and A's runner is killed (SIGKILL) in the middle of its run: after a restart and
# an unlock its background run finishes the copy and C holds every message exactly once.
# Usage: invoke_history_transfer_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

source "$(dirname "$0")/history_session.sh"
as_alice_batch() { batch_as "$alice_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
send() { echo "send_message {\"conversationId\":\"$1\",\"senderId\":\"$alice\",\"content\":\"$2\",\"attachments\":[]}"; }

# ---- alice's history on A ----
start_with_bob_in_alice_group
mapfile -t replies < <(as_alice_batch "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
as_bob "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" "poll_mls_welcomes {\"userId\":\"$bob\"}" >/dev/null
# Long enough texts that the copy takes several chunks.
pad=$(printf 'x%.0s' $(seq 1 3000))
mapfile -t replies < <(as_alice_batch "$(for n in $(seq 1 400); do send "$channel" "group $n $pad"; done)")
check "alice sent 400 messages to the channel" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 400
mapfile -t replies < <(as_alice_batch "$(for n in $(seq 1 60); do send "$dm" "dm $n"; done)")
check "alice sent 60 messages to the DM" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 60
read_ids=$(printf '%s\n' "${replies[@]:0:10}" | jq -c -s '[.[].ok.id]')
mapfile -t replies < <(as_bob "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}" \
  "mark_messages_read {\"conversationId\":\"$dm\",\"userId\":\"$bob\",\"messageIds\":$read_ids}")
check "bob read ten of them (${replies[1]:0:120})" grep -q '"ok"' <<<"${replies[1]}"
as_alice_batch "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" >/dev/null

# ---- a new device linked by A ----
# <device> holds the groups of the channel and the DM once A's reconcile added it and it took
# its welcomes.
holds_both_groups() {
  say_alice "catch_up_all_mls_groups {\"userId\":\"$alice\"}" >/dev/null
  say "poll_mls_welcomes {\"userId\":\"$alice\"}" >/dev/null
  local listing
  listing=$(say "read_channel_messages {\"channelId\":\"$channel\",\"limit\":1}")
  grep -q '"ok"' <<<"$listing" || return 1
  listing=$(say "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":1}")
  grep -q '"ok"' <<<"$listing"
}
# Every text alice wrote in <conversation>, as the open batch reads it, one per line, sorted,
# into <file>. The pages are read in this shell: the batch's descriptors live only here.
texts_of() {  # texts_of channel|dm <id> <file>
  local cursor=null reply key
  [ "$1" = channel ] && key=channelId || key=dmChannelId
  : >"$3.raw"
  while :; do
    reply=$(say "read_$1_messages {\"$key\":\"$2\",\"limit\":200,\"cursor\":$cursor}")
    jq -r --arg a "$alice" '.ok.messages[] | select(.sender_id == $a) | .content // empty' <<<"$reply" >>"$3.raw"
    cursor=$(jq -c .ok.next_cursor <<<"$reply")
    [ "$cursor" = null ] && break
  done
  sort "$3.raw" >"$3"
}
expected_texts() {
  { for n in $(seq 1 400); do echo "group $n $pad"; done; } | sort >"$work/expected.channel"
  { for n in $(seq 1 60); do echo "dm $n"; done; } | sort >"$work/expected.dm"
}
expected_texts
# run_both <transfer>: both devices run the copy at once; sets a_answer and b_answer.
run_both() {
  : >"$work/alice.events"
  : >"$work/new.events"
  echo "run_history_transfer {\"transferId\":\"$1\",\"onProgress\":1}" >&7
  echo "run_history_transfer {\"transferId\":\"$1\",\"onProgress\":1}" >&"${BATCH[1]}"
  b_answer=$(answer_on "${BATCH[0]}" "$work/new.events" 300)
  a_answer=$(answer_on 8 "$work/alice.events" 300)
}

a_device=$(jq -r .ok <<<"$(as_alice_batch 'get_device_id {}')")
open_alice
link_device "$work/b"
check "B holds the channel's and the DM's groups" within 60 holds_both_groups

reply=$(say 'list_history_transfer_sources {}')
check "B lists A first, as the device that approved it (${reply:0:300})" \
  test "$(jq -r '[.ok[0].device_id, .ok[0].approved_this_device] | join(" ")' <<<"$reply")" = "$a_device true"
reply=$(say "request_history_transfer {\"sourceDeviceId\":\"$a_device\",\"via\":\"link\"}")
transfer=$(ok_field "$reply" transfer_id)
check "the request waits for approval (${reply:0:300})" \
  test "$(jq -r '[.ok.state, .ok.role] | join(" ")' <<<"$reply")" = "awaiting_approval receiver"
reply=$(say "request_history_transfer {\"sourceDeviceId\":\"$a_device\",\"via\":\"link\"}")
check "a second request while one is open is refused ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "core_error:history_already_copying: History is already being copied to this device."
reply=$(say_alice 'list_pending_history_transfer_requests {}')
check "A lists the request without a PIN requirement ($reply)" \
  test "$(jq -r '[.ok[0].transfer_id, .ok[0].via, .ok[0].pin_required] | join(" ")' <<<"$reply")" = "$transfer link false"
reply=$(say_alice "approve_history_transfer {\"transferId\":\"$transfer\"}")
check "A approves without a PIN (${reply:0:300})" \
  test "$(jq -r '[.ok.state, .ok.role] | join(" ")' <<<"$reply")" = "transferring source"
run_both "$transfer"
check "B's run completes (${b_answer:0:300})" test "$(ok_field "$b_answer" state)" = completed
check "A's run completes (${a_answer:0:300})" test "$(ok_field "$a_answer" state)" = completed
check "both runs printed progress events" \
  test "$(jq -s 'length' "$work/new.events")" -ge 2 -a "$(jq -s 'length' "$work/alice.events")" -ge 2
check "the events are views of the transfer" \
  test "$(jq -r -s '[.[].event.transfer_id] | unique | join(" ")' "$work/new.events")" = "$transfer"
texts_of channel "$channel" "$work/b.channel"
texts_of dm "$dm" "$work/b.dm"
check "B reads A's 400 channel messages" cmp -s "$work/b.channel" "$work/expected.channel"
check "B reads A's 60 DM messages" cmp -s "$work/b.dm" "$work/expected.dm"
events=$(control /_test/ds/writes | jq -c '[.security_events[].event.kind]')
check "the testbed holds the approval and the completion ($events)" \
  test "$(jq -r '[index("history_transfer_approved") != null, index("history_transfer_completed") != null] | join(" ")' <<<"$events")" = "true true"
reply=$(say 'list_history_transfers {}')
check "B lists the copy as receiver with 460 rows (${reply:0:300})" \
  test "$(jq -r '[.ok[0].role, .ok[0].rows_done, .ok[0].state] | join(" ")' <<<"$reply")" = "receiver 460 completed"

# ---- a sibling request needs the PIN; a cancel on B ends both ----
reply=$(say "request_history_transfer {\"sourceDeviceId\":\"$a_device\",\"via\":\"sibling\"}")
second=$(ok_field "$reply" transfer_id)
reply=$(say_alice "approve_history_transfer {\"transferId\":\"$second\"}")
check "a sibling request needs the PIN ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "core_error:history_pin_required: Enter your PIN to approve."
reply=$(say_alice "approve_history_transfer {\"transferId\":\"$second\",\"pin\":\"9999\"}")
check "a wrong PIN counts ($reply)" test "$(jq -r .error <<<"$reply")" = "pin incorrect; 9 attempts remaining"
reply=$(say_alice "approve_history_transfer {\"transferId\":\"$second\",\"pin\":\"1234\"}")
check "the right PIN approves (${reply:0:200})" test "$(ok_field "$reply" state)" = transferring
: >"$work/alice.events"
echo "run_history_transfer {\"transferId\":\"$second\",\"onProgress\":1}" >&7
check "A sends while B has not started" within 60 chunk_stored "$second"
reply=$(say "cancel_history_transfer {\"transferId\":\"$second\"}")
check "B cancels ($reply)" is_null "$reply"
a_answer=$(answer_on 8 "$work/alice.events" 120)
check "A's run ends cancelled by the other device (${a_answer:0:300})" \
  test "$(jq -r '[.ok.state, .ok.error] | join(" ")' <<<"$a_answer")" = "cancelled Cancelled on the other device."
reply=$(say 'list_history_transfers {}')
check "B's copy is cancelled (${reply:0:200})" test "$(jq -r '.ok[0].state' <<<"$reply")" = cancelled
close_batch

# ---- A killed in the middle of a run ----
link_device "$work/c"
check "C holds the channel's and the DM's groups" within 60 holds_both_groups
reply=$(say "request_history_transfer {\"sourceDeviceId\":\"$a_device\",\"via\":\"link\"}")
third=$(ok_field "$reply" transfer_id)
reply=$(say_alice "approve_history_transfer {\"transferId\":\"$third\"}")
check "A approves C's request (${reply:0:200})" test "$(ok_field "$reply" state)" = transferring
echo "run_history_transfer {\"transferId\":\"$third\",\"onProgress\":1}" >&7
check "A has stored a chunk at the service" within 60 chunk_stored "$third"
kill -9 "$alice_pid"
exec 7>&- 8<&-
wait "$alice_pid" 2>/dev/null
: >"$work/new.events"
echo "run_history_transfer {\"transferId\":\"$third\",\"onProgress\":1}" >&"${BATCH[1]}"
open_alice
c_answer=$(answer_on "${BATCH[0]}" "$work/new.events" 300)
if [ "$(ok_field "$c_answer" state)" = paused ]; then
  c_answer=$(say "run_history_transfer {\"transferId\":\"$third\",\"onProgress\":1}")
fi
check "C's run completes after A's restart (${c_answer:0:300})" test "$(ok_field "$c_answer" state)" = completed
a_done() { test "$(say_alice 'list_history_transfers {}' | jq -r '.ok[0].state')" = completed; }
check "A's background run after the unlock finishes its side" within 60 a_done
texts_of channel "$channel" "$work/c.channel"
texts_of dm "$dm" "$work/c.dm"
check "C holds every channel message exactly once" cmp -s "$work/c.channel" "$work/expected.channel"
check "C holds every DM message exactly once" cmp -s "$work/c.dm" "$work/expected.dm"
close_batch
close_alice

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -30 "$work/batch.err"
fi
echo "$failures failure(s)"
[ "$failures" = 0 ]
