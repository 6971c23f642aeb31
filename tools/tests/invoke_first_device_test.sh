#!/usr/bin/env bash
# The first device of an account keeps every message when the account's second device
# joins: alice's first device sends 800 messages in a channel she shares with bob, then a
# second device of hers enrols (request, approval, PIN, finalize: it joins the group) while
# bob sends 200 more. Alice's first device takes the new device's join before it reads (as
# a membership change makes it do), and then reads all 1,000, each once, none of them
# undecryptable; so does bob.
# Usage: invoke_first_device_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

own=${VENLOX_FIRST_DEVICE_OWN:-800}
bobs=${VENLOX_FIRST_DEVICE_BOB:-200}
started=$(date +%s)
mark() { echo "-- $(($(date +%s) - started))s: $1"; }

start_with_alice_group
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
join_bob_by_invite
check "bob joins alice's group (${joined[1]:0:120})" grep -q '"ok"' <<<"${joined[1]}"

sends() {  # sends <sender> <prefix> <count>
  local i
  for i in $(seq 1 "$3"); do
    printf 'send_message {"conversationId":"%s","senderId":"%s","content":"%s %d","attachments":[]}\n' \
      "$channel" "$1" "$2" "$i"
  done
}
sent_in() { tail -n +3 "$1" | grep -c '"ok":{"id"'; }

{ printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}"; sends "$alice" "alice" "$own"; } |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch >"$work/alice.replies" 2>>"$work/batch.err"
check "alice's first device sends $own ($(sent_in "$work/alice.replies") answered)" test "$(sent_in "$work/alice.replies")" = "$own"
mark "alice sent $own"

# bob writes while alice's second device enrols.
{ printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}"; sends "$bob" "bob" "$bobs"; } |
  VENLOX_DATA_DIR=$bob_data "$invoke" --batch >"$work/bob.replies" 2>>"$work/batch.err" &
bob_pid=$!
second_data=$work/alice-second
enrol_further_device alice@example.test "$second_data" "$alice_data" "$alice"
check "alice approves her second device (${approved:0:120})" test "$approved" = '{"ok":null}'
check "the second device finalizes (${enrolled:0:120})" test "$enrolled" = '{"ok":null}'
close_batch
wait "$bob_pid"
check "bob sends $bobs meanwhile ($(sent_in "$work/bob.replies") answered)" test "$(sent_in "$work/bob.replies")" = "$bobs"
mark "second device enrolled, bob sent $bobs"

# The first device hears of the membership change and takes it in before it reads.
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}")
check "alice's first device takes the change in (${replies[0]:0:120})" test "${replies[0]}" = '{"ok":null}'

read_all() {  # read_all <data> <user> <out>: "<content>|<undecryptable>" per message, newest first
  local reply cursor=null
  open_batch "$1"
  say 'get_session {}' >/dev/null
  say "unlock {\"userId\":\"$2\",\"pin\":\"1234\"}" >/dev/null
  echo "ingest_channel_envelopes {\"userId\":\"$2\",\"channelId\":\"$channel\"}" >&"${BATCH[1]}"
  timeout 300 head -n 1 <&"${BATCH[0]}" >"$3.ingest"
  : >"$3"
  for _ in $(seq 1 $(((own + bobs) / 200 + 5))); do
    echo "read_channel_messages {\"channelId\":\"$channel\",\"limit\":200,\"cursor\":$cursor}" >&"${BATCH[1]}"
    reply=$(timeout 120 head -n 1 <&"${BATCH[0]}")
    jq -r '.ok.messages[] | "\(.content)|\(.undecryptable)"' <<<"$reply" >>"$3"
    cursor=$(jq -c '.ok.next_cursor' <<<"$reply")
    [ "$cursor" = null ] && break
  done
  close_batch
}
total=$((own + bobs))
for side in alice bob; do
  if [ $side = alice ]; then read_all "$alice_data" "$alice" "$work/alice.read"; else read_all "$bob_data" "$bob" "$work/bob.read"; fi
  check "$side's ingest succeeds ($(head -c 120 "$work/$side.read.ingest"))" grep -q '"ok"' "$work/$side.read.ingest"
  check "$side reads all $total ($(wc -l <"$work/$side.read") read)" \
    test "$(grep -c '|false$' "$work/$side.read")-$(sort -u "$work/$side.read" | wc -l)" = "$total-$total"
  check "$side has nothing undecryptable" test "$(grep -c '|true$' "$work/$side.read")" = 0
  check "$side has bob's $bobs" test "$(grep -c '^bob [0-9]*|false$' "$work/$side.read")" = "$bobs"
done
mark "both read"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
