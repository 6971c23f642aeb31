#!/usr/bin/env bash
# Attachments read back through the headless runner against a started testbed and its
# object store: alice sends a picture and a 2 MB file, bob takes them in; his media
# address serves the picture whole and by range while his runner is unlocked and not after
# it locks; download_media answers the same bytes; an object damaged in the store is
# refused and leaves no cache file; a deleted message's file is "attachment_removed".
# Usage: invoke_media_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group_and_store

random_png "$work/picture.png" 300 200
head -c 2000000 /dev/urandom >"$work/file.bin"
json_holds() { jq -e "$2" <<<"$1" >/dev/null; }

control /_test/deployment -H 'content-type: application/json' --data-binary '{"attachments_shared":false}' >/dev/null
message=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .)
file_json() { echo "{\"path\":\"$1\",\"filename\":\"$(basename "$1")\",\"contentType\":\"$2\"}"; }
sent=$(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"two files\",\"messageId\":\"$message\",\"attachments\":[$(file_json "$work/picture.png" image/png),$(file_json "$work/file.bin" application/octet-stream)]}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$work/picture.png" --grant "$work/file.bin" 2>>"$work/batch.err" | tail -n 1)
check "alice sends the picture and the file (${sent:0:160})" test "$(jq -r .ok.id <<<"$sent")" = "$message"

mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50}")
content=$(jq -c --arg id "$message" '.ok.messages[] | select(.id == $id) | .content | fromjson' <<<"${replies[1]}")
check "bob reads both references" test "$(jq '._att | length' <<<"$content")" = 2
# The arguments the page sends for reference <i> (its key scope from "kv" and the channel).
media_args() {
  jq -c --argjson i "$1" --arg c "$channel" '._att[$i] | {r2Key: .key, contentHash: .hash, contentType: .ct, sha256: .sha,
    keyScope: {kind: "conversation", conversation_id: $c, key_version: .kv}}' <<<"$content"
}
picture_args=$(media_args 0)
file_args=$(media_args 1)
picture_hash=$(jq -r .contentHash <<<"$picture_args")
# Each run keeps its cache in a folder of its own; the window's "media-cache" is not the runner's.
cache_dir=$(server_dir "$bob_data")/media-cache-runs
window_entry=$(server_dir "$bob_data")/media-cache/$bob/window-entry.png.enc
mkdir -p "$(dirname "$window_entry")" && echo "the window's" >"$window_entry"
cache_files() { find "$cache_dir" -type f 2>/dev/null | wc -l; }
bytes_equal() { cmp -s "$1" "$2"; }

# ---- The address, loaded by the page's way while bob's runner waits
open_unlocked_batch "$bob_data" "$bob"
# (The batch's pipes are not open in a command substitution: replies go through files.)
say "get_media_url $picture_args" >"$work/url.json"
url=$(jq -r '.ok // .error' "$work/url.json")
check "get_media_url answers a loopback address ending with the hash ($url)" \
  grep -Eq "^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{64}/$picture_hash\$" <<<"$url"
curl -sS -o "$work/whole.png" "$url"
check "the address serves alice's picture whole" bytes_equal "$work/whole.png" "$work/picture.png"
range_status=$(curl -sS -o "$work/range.bin" -w '%{http_code}' -H 'Range: bytes=1000-299999' "$url")
tail -c +1001 "$work/picture.png" | head -c 299000 >"$work/expected-range.bin"
check "a range of it answers 206 with exactly those bytes ($range_status)" \
  eval 'test "$range_status" = 206 && bytes_equal "$work/range.bin" "$work/expected-range.bin"'
say "download_media $(jq -c 'del(.contentType)' <<<"$picture_args")" >"$work/downloaded.json"
python3 -c 'import json,sys; open(sys.argv[2],"wb").write(bytes(json.load(open(sys.argv[1]))["ok"]))' \
  "$work/downloaded.json" "$work/downloaded.png"
check "download_media answers the same bytes" bytes_equal "$work/downloaded.png" "$work/picture.png"
say 'lock {}' >/dev/null
check "after the lock the address answers 403" test "$(curl -sS -o /dev/null -w '%{http_code}' "$url")" = 403
close_batch

check "a run's unlock and exit leave the window's cache alone" test -f "$window_entry"
check "and the run's own folder goes at its exit ($(ls "$cache_dir" 2>/dev/null | wc -l) left)" \
  test "$(find "$cache_dir" -mindepth 1 -maxdepth 1 | wc -l)" = 0

# ---- A damaged object is refused and leaves nothing in the cache
file_key=$(jq -r .r2Key <<<"$file_args")
store_control /_test/store/corrupt -H 'content-type: application/json' \
  --data-binary "{\"key\":\"$file_key\",\"offset\":1000000}" >/dev/null
open_unlocked_batch "$bob_data" "$bob"
say "get_media_url $file_args" >"$work/refused.json"
refused=$(cat "$work/refused.json")
left=$(cache_files)
close_batch
check "the damaged object is refused by the reader (${refused:0:200})" \
  grep -Eq 'attachment decryption failed|does not match the digest' <<<"$refused"
check "and no cache file is left ($left)" test "$left" = 0

# ---- A deleted message's files are gone
deleted=$(batch_as "$alice_data" "$alice" "delete_message {\"messageId\":\"$message\",\"userId\":\"$alice\"}")
check "alice deletes the message (${deleted:0:160})" grep -q '^{"ok"' <<<"$deleted"
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_media_url $picture_args")
check "bob's get_media_url then answers attachment_removed (${replies[0]:0:160})" \
  test "$(jq -r .error <<<"${replies[0]}")" = attachment_removed

echo "$failures failure(s)"
test "$failures" -eq 0
