#!/usr/bin/env bash
# Files sent to a group channel through the headless runner against a started testbed and
# its object store: a picture and a large file uploaded as ring-keyed objects (one format
# check, and per file a presign, a PUT and a registration), their references in the stored
# content and in what a member reads; a content-keyed picture sent twice stored once; a
# runner killed while the store holds its PUT sends the message once after its restart; an
# edit whose link preview carries a staged image reaches the member with the image's
# reference.
# Usage: invoke_attachments_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group_and_store

# A noise picture of about 5 MiB (the pixels do not compress), a small one, and 30 MB.
make_png() {  # make_png <file> <width> <height>
  python3 - "$@" <<'PY'
import os, struct, sys, zlib
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = b"".join(b"\0" + os.urandom(w * 3) for _ in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                       + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
PY
}
make_png "$work/picture.png" 1024 1706
make_png "$work/small.png" 40 30
head -c 30000000 /dev/urandom >"$work/big.bin"
png_size=$(stat -c %s "$work/picture.png")
big_size=$(stat -c %s "$work/big.bin")
object_size() { echo $(($1 + 16 * (($1 + 4194303) / 4194304))); }

# A batch of <user> on <data> whose runner may read the test's files, as a file dialog allows.
batch_granted() {
  local data=$1 user=$2; shift 2
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$data "$invoke" --batch --grant "$work/picture.png" --grant "$work/big.bin" \
      2>>"$work/batch.err" | tail -n +3
}
file_json() { echo "{\"path\":\"$1\",\"filename\":\"$(basename "$1")\",\"contentType\":\"$2\"}"; }
send_files() {  # send_files <message id> <attachments json>
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"files\",\"messageId\":\"$1\",\"attachments\":$2}"
}
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .; }
log_lines() { wc -l <"$work/testbed/requests.jsonl"; }
since() { tail -n +"$(($1 + 1))" "$work/testbed/requests.jsonl"; }
bodies_since() { since "$1" | jq -c --arg p "$2" 'select(.path == $p) | .body | fromjson'; }
stored_content() {  # stored_content <data> <user> <message id>
  batch_as "$1" "$2" "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50}" |
    jq -c --arg id "$3" '.ok.messages[] | select(.id == $id) | .content | fromjson'
}
json_holds() { jq -e "$2" <<<"$1" >/dev/null; }  # json_holds <json> <jq test>
refs_of() { jq -c '[._att[] | {key, url, hash, sha, kv, v, size}]' <<<"$1"; }

# ---- Two files, ring-keyed
control /_test/deployment -H 'content-type: application/json' --data-binary '{"attachments_shared":false}' >/dev/null
first=$(new_id)
before=$(log_lines)
mapfile -t replies < <(batch_granted "$alice_data" "$alice" \
  "$(send_files "$first" "[$(file_json "$work/picture.png" image/png),$(file_json "$work/big.bin" application/octet-stream)]")")
check "the message with two files is sent (${replies[0]:0:200})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$first"
check "one format check for the message" test "$(since "$before" | jq -r .path | grep -c '^/v1/attachments/format$')" = 1
presigns=$(bodies_since "$before" /v1/r2/presign | jq -c 'select(.operation == "put") | .content_length' | paste -sd' ')
check "a put presign per file with the sealed length ($presigns)" \
  test "$presigns" = "$(object_size "$png_size") $(object_size "$big_size")"
content=$(stored_content "$alice_data" "$alice" "$first")
check "the stored content carries two references" test "$(jq '._att | length' <<<"$content")" = 2
for i in 0 1; do
  entry=$(jq -c "._att[$i]" <<<"$content")
  check "reference $i has key, url, hash, sha, kv and size ($entry)" json_holds "$entry" \
    '(.key | startswith("media/")) and (.key as $k | .url | endswith($k)) and (.hash | length == 64) and
     (.sha | length == 64) and .kv == 1 and (.v == null) and (.size > 0)'
  key=$(jq -r .key <<<"$entry")
  stored_size=$(store_control /_test/store/objects | jq --arg k "${key}" '.objects[] | select(.key == $k) | .size')
  check "the store holds object $i at its sealed size ($stored_size)" test "$stored_size" = "$(object_size "$(jq .size <<<"$entry")")"
  check "object $i is registered under its file id" \
    test "$(bodies_since "$before" /v1/attachments/register | jq -c --arg k "$key" 'select(.r2_key == $k and .message_id == null)' | wc -l)" = 1
done
check "the picture has its size and blurhash" json_holds "$content" '._att[0] | .w == 1024 and .h == 1706 and (.bh | length == 28)'
check "the large file has none" json_holds "$content" '._att[1] | .w == null and .bh == null'
mapfile -t replies < <(batch_as "$bob_data" "$bob" "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}")
bob_content=$(stored_content "$bob_data" "$bob" "$first")
check "bob reads the same references" test "$(refs_of "$bob_content")" = "$(refs_of "$content")"
check "bob reads the text" test "$(jq -r ._txt <<<"$bob_content")" = files

# ---- Content-keyed: the same picture twice is one object
control /_test/deployment -H 'content-type: application/json' --data-binary '{"attachments_shared":true}' >/dev/null
objects_before=$(store_control /_test/store/objects | jq '.objects | length')
mapfile -t replies < <(batch_granted "$alice_data" "$alice" \
  "$(send_files "$(new_id)" "[$(file_json "$work/picture.png" image/png)]")" \
  "$(send_files "$(new_id)" "[$(file_json "$work/picture.png" image/png)]")")
check "both sends succeed" test "$(grep -c '^{"ok"' < <(printf '%s\n' "${replies[@]}"))" = 2
check "the store holds one more object, not two" \
  test "$(store_control /_test/store/objects | jq '.objects | length')" = "$((objects_before + 1))"

# ---- Killed while the store holds the PUT of the large file
upload_tmp=$(server_dir "$alice_data")/upload-tmp
killed=$(new_id)
puts_before=$(store_put_count)
store_control /_test/store/stall -H 'content-type: application/json' --data-binary '{"method":"PUT","ms":60000,"times":1}' >/dev/null
before=$(log_lines)
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "$(send_files "$killed" "[$(file_json "$work/big.bin" application/octet-stream)]")" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$work/big.bin" >/dev/null 2>>"$work/batch.err" &
sender=$!
store_holds_a_put() { test "$(store_put_count)" -gt "$puts_before"; }
presigned() { test "$(bodies_since "$before" /v1/r2/presign | jq -c 'select(.operation == "put")' | wc -l)" -ge 1; }
check "the large file's PUT was presigned" within 120 presigned
# Killed while the store holds its PUT: the object file is written, nothing is stored.
check "the store holds the large file's PUT" within 120 store_holds_a_put
kill -9 "$sender"; wait "$sender" 2>/dev/null
store_control /_test/store/reset -X POST -H 'content-type: application/json' --data-binary '{}' >/dev/null
leftovers=$(find "$upload_tmp" -type f | wc -l)
check "the killed upload left its object file ($leftovers)" test "$leftovers" = 1
# The killed runner's lease on the message runs out 30 s after its last renewal (until then a
# flush leaves the message to it); a crash's file is swept once it is six hours old.
find "$upload_tmp" -type f -exec touch -d '6 hours ago 1 minute ago' {} +
in_log=0
killed_in_log() {
  in_log=$(control "/_test/ds/envelopes?conversation_id=$channel" | jq --arg id "$killed" '[.envelopes[] | select(.id == $id)] | length')
  test "$in_log" -ge 1
}
flush_sends_killed() { batch_granted "$alice_data" "$alice" 'flush_outbox {}' >/dev/null; killed_in_log; }
check "after the restart a flush_outbox sends the message once the lease is over" until_seconds 90 flush_sends_killed
check "the message is sent once ($in_log in the log)" test "$in_log" = 1
check "the upload folder is empty after the next upload" test "$(find "$upload_tmp" -type f | wc -l)" = 0

# ---- An edit whose link preview carries an image
target=$(new_id)
open_batch "$alice_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
say "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"before\",\"messageId\":\"$target\",\"attachments\":[]}" >/dev/null
say "stage_attachment @$work/small.png" >"$work/staged.json"
staged=$(jq -r .ok.id "$work/staged.json")
say "edit_message {\"conversationId\":\"$channel\",\"messageId\":\"$target\",\"userId\":\"$alice\",\"newContent\":\"see https://example.com/a\",\"linkPreview\":{\"url\":\"https://example.com/a\",\"title\":\"A page\",\"image\":{\"stagedId\":\"$staged\",\"width\":40,\"height\":30}}}" >"$work/edited.json"
reply=$(cat "$work/edited.json")
close_batch
check "the edit with its preview image is sent ($reply)" grep -q '^{"ok"' <<<"$reply"
mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50}")
bob_preview=$(jq -c --arg id "$target" '.ok.messages[] | select(.id == $id) | .link_preview' <<<"${replies[1]}")
check "bob's row shows the image reference in its link preview ($bob_preview)" json_holds "$bob_preview" \
  '(if type == "string" then fromjson else . end) | .image | (.key | startswith("media/")) and (.hash | length > 0) and .ct == "image/jpeg" and .w == 40 and .h == 30'

echo "$failures failure(s)"
test "$failures" -eq 0
