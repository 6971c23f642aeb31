#!/usr/bin/env bash
# The user's verification decisions and reads reaching the user's other devices, through the
# headless runner against a started testbed. alice has devices A and B, and a DM with bob
# that both have taken in, so both pin bob. A marks bob verified: the blob the service keeps
# does not name him, B hears "verifications_changed" in alice's inbox room, and B's refresh
# reports bob and lists him verified; a second refresh changes nothing and saves nothing. A
# locked B refuses to sync and writes nothing. Then bob writes three messages and A reads
# them: the service is told to dismiss the DM's notifications through the newest one, B hears
# "read_cursors_changed" and its unread count for the DM drops to 0 after its refresh. The
# activity reports answer null and are kept.
# Usage: invoke_verification_sync_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
a_data=$work/alice-a
b_data=$work/alice-b
bob_data=$work/bob
alice=$(enrol alice@example.test "$a_data")
bob=$(enrol bob@example.test "$bob_data")
as_a() { batch_as "$a_data" "$alice" "$@"; }
as_b() { batch_as "$b_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
ok_null() { test "$(jq -c '[has("ok"), .ok]' <<<"$1")" = '[true,null]'; }
mark_of() {  # mark_of <list_peer_verifications reply> <peer>: "verified,key_changed"
  jq -r --arg p "$2" '[.ok[] | select(.peer_user_id == $p) | "\(.verified),\(.key_changed)"] | join(";")' <<<"$1"
}
unread_of() {  # unread_of <answer of get_unread_counts> <conversation>: its count, 0 when not listed
  jq -r --arg c "$2" '[.ok[] | select(.conversation_id == $c) | .count][0] // 0' <<<"$1"
}
refresh() { echo "refresh_verifications {\"userId\":\"$alice\"}"; }
saves() { posts_to /v1/verifications/save; }
held_blob() { world -c --arg u "$alice" '.verification_blobs[$u] // empty'; }
# Conditions for `within`, which runs a command again until it holds (its arguments would be
# expanded only once).
blob_held() { test -n "$(held_blob)"; }
saves_above() { test "$(saves)" -gt "$1"; }
heard() { test -n "$(event_line "$1" "$2")"; }
event_line() {  # event_line <listener> <type>: the event of that type it printed, compact
  jq -c --arg t "$2" 'select(has("event")) | .event | select(.type == $t)' "$work/$1.out" 2>/dev/null | head -1
}

enrol_further_device alice@example.test "$b_data" "$a_data" "$alice"
check "alice's second device is enrolled ($enrolled)" ok_null "$enrolled"
close_batch

# ---- the DM with bob, taken in by both of alice's devices ----
mapfile -t replies < <(as_a "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
check "A opens a DM with bob ($dm)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$dm"
mapfile -t replies < <(as_bob "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}")
check "bob accepts (${replies[0]})" ok_null "${replies[0]}"
mapfile -t replies < <(as_a "process_pending_commits {\"conversationId\":\"$dm\",\"userId\":\"$alice\"}" \
  "list_peer_verifications {}")
check "A pins bob, unverified (${replies[1]})" test "$(mark_of "${replies[1]}" "$bob")" = "false,false"
mapfile -t replies < <(as_b "poll_mls_welcomes {\"userId\":\"$alice\"}" \
  "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" "list_peer_verifications {}")
check "B takes the DM in and pins bob, unverified (${replies[2]})" test "$(mark_of "${replies[2]}" "$bob")" = "false,false"

# ---- A verifies bob; B hears of it and takes the decision over ----
start_listener b_window "$b_data" "$alice" "[\"inbox-$alice\"]"
check "B is in alice's inbox room" room_holds "inbox-$alice" 1
saves_before=$(saves)
open_unlocked_batch "$a_data" "$alice"
reply=$(say "set_contact_verified {\"peerUserId\":\"$bob\",\"verified\":true}")
check "A marks bob verified ($reply)" ok_null "$reply"
# The decision goes out in the background: the batch stays open until the blob is saved.
check "A's decision is saved to the service" within 20 blob_held
close_batch
check "in one save" test "$(( $(saves) - saves_before ))" = 1
blob=$(held_blob)
check "the saved blob does not name bob ($blob)" test "$(grep -c -- "$bob" <<<"$blob")" = 0
check "nor do its bytes" test "$(jq -r .blob <<<"$blob" | base64 -d | grep -c -a -- "$bob")" = 0
check "B's subscribed batch prints the change" within 20 heard b_window verifications_changed
check "as {\"type\":\"verifications_changed\"} ($(event_line b_window verifications_changed))" \
  test "$(event_line b_window verifications_changed)" = '{"type":"verifications_changed"}'
stop_listener b_window

mapfile -t replies < <(as_b "$(refresh)" "list_peer_verifications {}")
check "B's refresh names bob (${replies[0]})" test "${replies[0]}" = "{\"ok\":[\"$bob\"]}"
check "and lists him verified (${replies[1]})" test "$(mark_of "${replies[1]}" "$bob")" = "true,false"
saves_before=$(saves)
mapfile -t replies < <(as_b "$(refresh)")
check "a second refresh changes nothing (${replies[0]})" test "${replies[0]}" = '{"ok":[]}'
check "and saves nothing" test "$(saves)" = "$saves_before"

# ---- a locked B ----
# A takes the mark back, so a sync of B would have something to write.
open_unlocked_batch "$a_data" "$alice"
saves_before=$(saves)
reply=$(say "set_contact_verified {\"peerUserId\":\"$bob\",\"verified\":false}")
check "A takes the mark back ($reply)" ok_null "$reply"
check "and saves it" within 20 saves_above "$saves_before"
close_batch
saves_before=$(saves)
# B locks after a signed read, as its window does when the lock timer runs out: the database
# closes and the account key is put away, while the device still signs its requests.
reply=$(batch_as "$b_data" "$alice" "list_peer_verifications {}" 'lock {}' "$(refresh)" | tail -n 1)
check "locked, B's refresh fails on the key ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "Crypto error: account_id_key locked: enter PIN to unlock"
check "and saves nothing" test "$(saves)" = "$saves_before"
mapfile -t replies < <(as_b "$(refresh)" "list_peer_verifications {}")
check "unlocked, B's refresh still finds bob's mark to change (${replies[0]})" test "${replies[0]}" = "{\"ok\":[\"$bob\"]}"
check "and lists him unverified (${replies[1]})" test "$(mark_of "${replies[1]}" "$bob")" = "false,false"

# ---- bob writes three messages; A reads them ----
mapfile -t replies < <(as_bob \
  "send_message {\"conversationId\":\"$dm\",\"senderId\":\"$bob\",\"content\":\"one\",\"attachments\":[]}" \
  "send_message {\"conversationId\":\"$dm\",\"senderId\":\"$bob\",\"content\":\"two\",\"attachments\":[]}" \
  "send_message {\"conversationId\":\"$dm\",\"senderId\":\"$bob\",\"content\":\"three\",\"attachments\":[]}")
check "bob sends three messages" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 3
mapfile -t replies < <(as_b "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" \
  "get_unread_counts {\"userId\":\"$alice\"}")
check "B counts 3 unread (${replies[1]})" test "$(unread_of "${replies[1]}" "$dm")" = 3
mapfile -t replies < <(as_a "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" \
  "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":10}")
newest=$(jq -c '[.ok.messages[] | select(.content == "three")][0] | {sent_at, message_id: .id}' <<<"${replies[1]}")
check "A holds bob's newest message ($newest)" test "$(jq -r .message_id <<<"$newest")" != null

start_listener b_window "$b_data" "$alice" "[\"inbox-$alice\"]"
check "B is in alice's inbox room again" room_holds "inbox-$alice" 1
dismissals() { control /_test/ds/writes | jq -c --arg c "$dm" '[.push_dismissals[] | select(any(.conversations[]; .conversation_id == $c))]'; }
dismissed_once() { test "$(dismissals | jq length)" = 1; }
open_unlocked_batch "$a_data" "$alice"
a_device=$(jq -r .ok <<<"$(say 'get_device_id {}')")
reply=$(say "mark_conversation_read {\"conversationId\":\"$dm\",\"userId\":\"$alice\"}")
marked_at=$(date +%s%N)
check "A marks the DM read ($reply)" test "$reply" = '{"ok":true}'
within 20 dismissed_once
took=$(( ($(date +%s%N) - marked_at) / 1000000 ))
check "the service is asked to dismiss the DM's notifications (after $took ms)" dismissed_once
sent=$(dismissals | jq -c --arg c "$dm" '.[0].conversations[] | select(.conversation_id == $c)')
check "through the newest message ($sent)" test "$(jq -c '.through' <<<"$sent")" = "$newest"
check "by device A, for a conversation alice is in ($(dismissals | jq -c '.[0] | [.user_id, .device_id, .dismissed]'))" \
  test "$(dismissals | jq -c '.[0] | [.user_id, .device_id, .dismissed]')" = "[\"$alice\",\"$a_device\",1]"
# The read position follows about 5 s later, with A's batch still running.
check "B's subscribed batch prints the read positions' change" within 20 heard b_window read_cursors_changed
check "as {\"type\":\"read_cursors_changed\"}" test "$(event_line b_window read_cursors_changed)" = '{"type":"read_cursors_changed"}'
close_batch
stop_listener b_window
mapfile -t replies < <(as_b "refresh_read_cursors {\"userId\":\"$alice\"}" "get_unread_counts {\"userId\":\"$alice\"}")
check "B's refresh moves the DM's cursor (${replies[0]})" test "${replies[0]}" = "{\"ok\":[\"$dm\"]}"
check "and its unread count is 0 (${replies[1]})" test "$(unread_of "${replies[1]}" "$dm")" = 0

# ---- activity ----
mapfile -t replies < <(as_a "report_push_activity {\"userId\":\"$alice\",\"active\":true}" \
  "report_push_activity {\"userId\":\"$alice\",\"active\":false}")
check "both reports answer null (${replies[*]})" test "$(ok_null "${replies[0]}" && ok_null "${replies[1]}" && echo yes)" = yes
check "and the service kept them ($(control /_test/ds/writes | jq -c .push_activity))" \
  test "$(control /_test/ds/writes | jq -c '[.push_activity[] | [.user_id, .active]]')" = "[[\"$alice\",true],[\"$alice\",false]]"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$batch_err"
  echo "--- B's window"; tail -20 "$work/b_window.out"
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
