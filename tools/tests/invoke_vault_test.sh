#!/usr/bin/env bash
# The vault through the headless runner against a started testbed and its object store:
# alice saves a note with a picture; her second device lists it and opens the picture, and
# lists it from its cache with the testbed stopped; an edit on one device and a pin on the
# other both reach both; a delete is gone from the other device's next listing and the
# picture's object is collected; a runner killed during a note's upload leaves it queued,
# and the next flush saves it once.
# Usage: invoke_vault_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_testbed
start_store
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
second_data=$work/alice2
enrol_further_device alice@example.test "$second_data" "$alice_data" "$alice"
close_batch
check "alice's second device is enrolled (${enrolled:0:120})" grep -q '^{"ok"' <<<"$enrolled"

control /_test/deployment -H 'content-type: application/json' --data-binary '{"attachments_shared":false}' >/dev/null
random_png "$work/note.png" 120 80
file_json() { echo "{\"path\":\"$1\",\"filename\":\"$(basename "$1")\",\"contentType\":\"$2\"}"; }
batch_granted() {
  local data=$1 user=$2 grant=$3; shift 3
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$data "$invoke" --batch --grant "$grant" 2>>"$work/batch.err" | tail -n +3
}
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
listing() { batch_as "$1" "$alice" "get_vault_messages {\"userId\":\"$alice\"}"; }
entry_of() { jq -c --arg id "$2" '.ok[] | select(.id == $id)' <<<"$1"; }
stored_at_service() { control "/_test/ds/vault?user_id=$alice" | jq --arg id "$1" '[.entries[] | select(.id == $id)] | length'; }

# ---- A note with a picture
note=$(new_id)
saved=$(batch_granted "$alice_data" "$alice" "$work/note.png" \
  "send_vault_message {\"userId\":\"$alice\",\"content\":\"picture note\",\"messageId\":\"$note\",\"attachments\":[$(file_json "$work/note.png" image/png)]}")
check "alice saves the note (${saved:0:160})" test "$(jq -r .ok.id <<<"$saved")" = "$note"
check "the saved note has no send state" test "$(jq -r '.ok | has("send_state")' <<<"$saved")" = false
check "the service holds it once" test "$(stored_at_service "$note")" = 1
content=$(jq -r .ok.content <<<"$saved")
picture_key=$(jq -r '._att[0].key' <<<"$content")
picture_hash=$(jq -r '._att[0].hash' <<<"$content")
check "the service keeps the picture's hash with the entry" \
  test "$(control "/_test/ds/vault?user_id=$alice" | jq -r --arg id "$note" '.entries[] | select(.id == $id) | .attachment_hashes[0]')" = "$picture_hash"

# ---- The second device lists it and opens the picture
open_batch "$second_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
say "get_vault_messages {\"userId\":\"$alice\"}" >"$work/list2.json"
check "the second device lists the note" test "$(entry_of "$(cat "$work/list2.json")" "$note" | jq -r .content)" = "$content"
media_args=$(jq -c '._att[0] | {r2Key: .key, contentHash: .hash, contentType: .ct, sha256: .sha, keyScope: {kind: "vault"}}' <<<"$content")
say "get_media_url $media_args" >"$work/url.json"
url=$(jq -r '.ok // .error' "$work/url.json")
curl -sS -o "$work/opened.png" "$url"
check "get_media_url on the second device serves the picture ($url)" cmp -s "$work/opened.png" "$work/note.png"
close_batch

# ---- Offline, the second device lists its cache
stop_testbed
offline=$(listing "$second_data")
check "with the testbed stopped the second device lists the note from its cache (${offline:0:120})" \
  test "$(entry_of "$offline" "$note" | jq -r .content)" = "$content"
start_testbed
start_store

# ---- An edit on one device, a pin on the other without a listing first
edited_content=$(jq -c '._txt = "edited note"' <<<"$content")
edit_arg=$(jq -c -n --arg id "$note" --arg c "$edited_content" --arg u "$alice" '{id: $id, newContent: $c, userId: $u}')
edited=$(batch_as "$alice_data" "$alice" "edit_vault_message $edit_arg")
check "device 1 edits the note (${edited:0:120})" test "$(jq -r .ok.content <<<"$edited")" = "$edited_content"
pinned=$(batch_as "$second_data" "$alice" "set_vault_message_pinned {\"id\":\"$note\",\"pinned\":true,\"userId\":\"$alice\"}")
check "device 2 pins it (${pinned:0:120})" test "$(jq -r .ok.pinned <<<"$pinned")" = true
for data in "$alice_data" "$second_data"; do
  entry=$(entry_of "$(listing "$data")" "$note")
  check "$(basename "$data") lists the edited text pinned" \
    test "$(jq -r '[.pinned, (.content | fromjson | ._txt)] | @tsv' <<<"$entry")" = "$(printf 'true\tedited note')"
done
check "the picture is still stored after the edit" \
  test "$(store_control /_test/store/objects | jq --arg k "$picture_key" '[.objects[] | select(.key == $k)] | length')" = 1

# ---- A delete
deleted=$(batch_as "$alice_data" "$alice" "delete_vault_message {\"id\":\"$note\",\"userId\":\"$alice\"}")
check "device 1 deletes the note ($deleted)" test "$deleted" = '{"ok":null}'
check "the second device's next listing no longer has it" test -z "$(entry_of "$(listing "$second_data")" "$note")"
check "the picture's object is collected" \
  test "$(store_control /_test/store/objects | jq --arg k "$picture_key" '[.objects[] | select(.key == $k)] | length')" = 0

# ---- Killed during a note's upload
head -c 3000000 /dev/urandom >"$work/big.bin"
killed=$(new_id)
presigns_before=$(posts_to /v1/r2/presign)
puts_before=$(store_put_count)
store_control /_test/store/stall -H 'content-type: application/json' --data-binary '{"method":"PUT","ms":60000,"times":1}' >/dev/null
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "send_vault_message {\"userId\":\"$alice\",\"content\":\"big\",\"messageId\":\"$killed\",\"attachments\":[$(file_json "$work/big.bin" application/octet-stream)]}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$work/big.bin" >/dev/null 2>>"$work/batch.err" &
sender=$!
store_holds_a_put() { test "$(store_put_count)" -gt "$puts_before"; }
presigned_more() { test "$(posts_to /v1/r2/presign)" -gt "$presigns_before"; }
check "the big file's upload started" within 120 presigned_more
# Killed while the store holds its PUT: the upload is under way, nothing is stored.
check "the store holds the big file's PUT" within 120 store_holds_a_put
kill -9 "$sender"; wait "$sender" 2>/dev/null
store_control /_test/store/reset -X POST -H 'content-type: application/json' --data-binary '{}' >/dev/null
check "nothing is at the service yet" test "$(stored_at_service "$killed")" = 0
# The killed runner's lease on the entry runs out 30 s after its last renewal; until then a
# flush leaves the entry to it.
flushed=
flush_delivers_killed() {
  flushed=$(batch_as "$alice_data" "$alice" 'flush_outbox {}')
  test "$(jq -r --arg id "$killed" '.ok.delivered | index($id) != null' <<<"$flushed")" = true
}
check "after the restart a flush_outbox saves it once the lease is over" until_seconds 90 flush_delivers_killed
check "the service holds it once" test "$(stored_at_service "$killed")" = 1
after=$(listing "$alice_data")
check "the queue is empty and the note listed as saved" \
  test "$(jq -r --arg id "$killed" '[.ok[] | select(.id == $id) | has("send_state")] | @json' <<<"$after")" = '[false]'

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all vault checks passed"
