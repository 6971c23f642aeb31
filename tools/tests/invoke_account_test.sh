#!/usr/bin/env bash
# Account management through the headless runner against a started testbed. Two devices of
# alice: the first lists both (itself marked), cannot revoke itself, revokes the second (the
# event names it, the notice reaches the second where it runs in the inbox room, and the
# second's leaf leaves her group); the second is refused from then
# on, knows it (in a fresh run at once, in a later one before it asks anything), and its
# sign-out removes its local data. Alice moves to another address with
# the codes of both mailboxes and a new data directory finds her under it. Deleting the
# account refused by the service changes nothing here; accepted, it withdraws her messages
# with their tokens and removes her local data.
# Usage: invoke_account_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_alice_group
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
ok_null() { test "$(jq -c '[has("ok"), .ok]' <<<"$1")" = '[true,null]'; }

# A second device of alice, enrolled by request and approval.
b_data=$work/b
enrol_further_device alice@example.test "$b_data" "$alice_data" "$alice"
check "alice approves her second device ($approved)" ok_null "$approved"
check "the second device is enrolled ($enrolled)" ok_null "$enrolled"
reply=$(say 'get_device_id {}')
b_device=$(jq -r .ok <<<"$reply")
close_batch

mapfile -t replies < <(as_alice 'get_device_id {}' "list_user_devices {\"userId\":\"$alice\"}")
a_device=$(jq -r .ok <<<"${replies[0]}")
check "alice's first device lists both, itself current (${replies[1]})" \
  test "$(jq -c '[.ok[] | [.device_id, .is_current]] | sort' <<<"${replies[1]}")" = \
  "$(jq -cn --arg a "$a_device" --arg b "$b_device" '[[$a, true], [$b, false]] | sort')"

reply=$(as_alice "revoke_device {\"userId\":\"$alice\",\"deviceId\":\"$a_device\"}")
check "the current device cannot be revoked ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "cannot revoke the current device — log out instead"
check "and nothing reached /v1/devices/revoke" test "$(posts_to /v1/devices/revoke)" = 0

# The second device runs as its window does, in the account's inbox room, where the notice
# of its revocation is to reach it.
start_listener b_window "$b_data" "$alice" "[\"inbox-$alice\"]"
check "the second device is in the inbox room" room_holds "inbox-$alice" 1

# The revocation's notice and leaf-removal pass run after it answered: the batch stays open
# until they are done.
alice_log() { find "$alice_data" -name 'venlox.log*' -print0 | xargs -0 cat; }
group_commits() { world --arg g "$group" '[.conversations[] | select(.id == $g) | .generations[-1].commits[]]'; }
commits_before=$(group_commits | jq length)
open_batch "$alice_data"
say 'get_session {}' >/dev/null
say 'unlock {"userId":"'"$alice"'","pin":"1234"}' >/dev/null
reply=$(say "revoke_device {\"userId\":\"$alice\",\"deviceId\":\"$b_device\"}")
check "the second device is revoked ($reply)" ok_null "$reply"
revocation_followed_up() {
  grep -q 'leaf removal pass over' <<<"$(alice_log)" && [ "$(control /_test/ds/writes | jq '.sent_data | length')" != 0 ]
}
within 120 revocation_followed_up
close_batch
writes=$(control /_test/ds/writes)
check "the service holds the event with its name" test "$(jq -c --arg b "$b_device" \
  '[.security_events[].event | select(.kind == "device_revoked" and .device_id == $b) | .metadata]' <<<"$writes")" = \
  '["name=Linux desktop"]'
check "its inbox was told, once ($(jq -c .sent_data <<<"$writes"))" \
  test "$(jq -c --arg r "inbox-$alice" \
  '[.sent_data[] | select(.room == $r and .payload == {"type": "device_revoked"})] | length' <<<"$writes")" = 1
# Sent while the second device's channel still opened, the notice waits for it there (the
# room server's answer then says "not delivered"): it must have gone out since.
nothing_held_in() { [ "$(control /_test/sfu/rooms | jq --arg r "$1" '[.rooms[] | select(.name == $r) | .participants[] | select(.data_held == 0)] | length')" = "$2" ]; }
check "and the second device's connection received it" within 30 nothing_held_in "inbox-$alice" 1
stop_listener b_window
check "the leaf-removal pass ran on alice's device" \
  grep -Eq 'leaf removal pass over [0-9]+ conversation\(s\) took [0-9]+ ms' <<<"$(alice_log)"
check "the pass removed the second device's leaf from alice's group" \
  grep -Fq "reconcile: removing [$alice:$b_device]" <<<"$(alice_log)"
check "with one more commit of alice's in the group's log" \
  test "$(group_commits | jq -c --arg a "$alice" --argjson n "$commits_before" '[length == $n + 1, .[-1].sender_id == $a]')" = '[true,true]'

# A fresh run of the removed device knows it right after its unlock, and a later run knows it
# before it is even unlocked, without asking the service again.
mapfile -t replies < <(batch_as "$b_data" "$alice" 'is_current_device_revoked {}')
check "unlocked, the removed device knows it (${replies[0]})" test "$(jq -c .ok <<<"${replies[0]}")" = true
reads_before=$(posts_to /v1/read/devices)
reply=$(printf '%s\n' 'get_session {}' 'is_current_device_revoked {}' |
  VENLOX_DATA_DIR=$b_data "$invoke" --batch 2>>"$work/batch.err" | tail -n 1)
check "so does its next run, still locked ($reply)" test "$(jq -c .ok <<<"$reply")" = true
check "without asking the service" test "$(posts_to /v1/read/devices)" = "$reads_before"

mapfile -t replies < <(batch_as "$b_data" "$alice" "list_user_devices {\"userId\":\"$alice\"}" \
  'is_current_device_revoked {}' 'logout {"deleteData":false}')
check "the revoked device's next signed call is refused (${replies[0]})" grep -q 'device_revoked' <<<"$(jq -r .error <<<"${replies[0]}")"
check "the revoked device knows it (${replies[1]})" test "$(jq -c .ok <<<"${replies[1]}")" = true
check "its sign-out answers (${replies[2]})" ok_null "${replies[2]}"
check "its database files are gone" test -z "$(find "$(server_dir "$b_data")" -name "venlox_$alice.db*")"
check "its accounts index no longer lists alice" \
  test "$(jq -c --arg u "$alice" '[.accounts[]? | select(.user_id == $u)]' "$(server_dir "$b_data")/accounts.json")" = '[]'

# E-mail change: codes to both addresses.
reply=$(as_alice "request_email_change_otp {\"userId\":\"$alice\",\"newEmail\":\"   \"}")
check "a blank address is refused ($reply)" grep -q 'email_required' <<<"$reply"
check "without a request" test "$(posts_to /v1/auth/request-email-change-otp)" = 0
reply=$(as_alice "request_email_change_otp {\"userId\":\"$alice\",\"newEmail\":\" ada@example.test\t\"}")
check "the change is asked for ($reply)" ok_null "$reply"
new_code=$(code_for ada@example.test)
current_code=$(code_for alice@example.test)
wrong=$( [ "${current_code:0:1}" = 1 ] && echo "2${current_code:1}" || echo "1${current_code:1}")
verify() { as_alice "verify_email_change {\"userId\":\"$alice\",\"newEmail\":\"ada@example.test\",\"code\":\"$new_code\",\"currentCode\":\"$1\"}"; }
reply=$(verify "$wrong")
check "a wrong current-address code is told apart ($reply)" grep -q 'email_current_code_mismatch' <<<"$reply"
reply=$(verify "$current_code")
check "both codes move the account ($reply)" ok_null "$reply"
fresh=$work/fresh
sign_in_open ada@example.test "$fresh"
check "a sign-in with the new address finds alice ($signed_in)" test "$(jq -r .ok.id <<<"$signed_in")" = "$alice"
close_batch

# Account deletion: refused, then accepted.
mapfile -t replies < <(as_alice \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"one\",\"attachments\":[]}" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"two\",\"attachments\":[]}")
check "alice sent two messages (${replies[*]})" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 2
sent_ids=$(printf '%s\n' "${replies[@]}" | jq -c -s '[.[].ok.id]')
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/account/delete","status":403,"body":{"error":"forbidden"},"times":1}' >/dev/null
reply=$(as_alice "delete_account {\"userId\":\"$alice\"}")
check "a refused deletion is the status error ($reply)" grep -q '/v1/account/delete 403' <<<"$reply"
check "and the database stays" test -n "$(find "$(server_dir "$alice_data")" -name "venlox_$alice.db")"
reply=$(as_alice "delete_account {\"userId\":\"$alice\"}")
check "the deletion is accepted ($reply)" ok_null "$reply"
check "the database files are gone" test -z "$(find "$(server_dir "$alice_data")" -name "venlox_$alice.db*")"
check "the index no longer lists alice" \
  test "$(jq -c --arg u "$alice" '[.accounts[]? | select(.user_id == $u)]' "$(server_dir "$alice_data")/accounts.json")" = '[]'
deletion=$(control /_test/ds/writes | jq -c '.account_deletions[-1]')
check "the service withdrew both messages with valid tokens ($deletion)" test "$(jq -c --argjson sent "$sent_ids" \
  '[.withdraw[] | select(.message_id as $i | $sent | index($i)) | .withdrawn]' <<<"$deletion")" = '[true,true]'
check "the log holds neither message any more" test "$(control "/_test/ds/envelopes?conversation_id=$channel" |
  jq --argjson sent "$sent_ids" '[.envelopes[] | select(.id as $i | $sent | index($i))] | length')" = 0

echo "$failures failure(s)"
[ "$failures" = 0 ]
