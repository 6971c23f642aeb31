#!/usr/bin/env bash
# The export through the headless runner against a started testbed: alice has a group channel
# holding three of her messages (one deleted, one saved) and a DM with bob, whose delivered
# and read receipts stand on her message there. Exporting everything to a path granted as a save dialog grants it writes
# one owner-only archive that jq reads back (tag, version, account scope, the deleted message
# without its text, the receipts, the saved mark, the DM) and no files folder. A
# second export stopped just before its rename leaves the first archive byte for byte; a
# third replaces it. A fetch whose list names "../x" is refused before anything is asked of
# the service. Bob, who opened alice's picture (so his media cache holds it) but not her file,
# exports: the picture is copied beside the archive with its digest, the file is listed with
# its conversation scope; the fetch then writes it, and a second fetch downloads nothing and
# counts the same. Signed out, the command answers not_signed_in and writes nothing.
# Usage: invoke_export_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group_and_store
check "bob joined alice's group (${joined[*]})" grep -q '"ok"' <<<"${joined[1]}"
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
as_bob() { batch_as "$bob_data" "$bob" "$@"; }
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$batch_err" | jq -r .; }
send() {  # send <conversation> <id> <text>
  echo "send_message {\"conversationId\":\"$1\",\"senderId\":\"$alice\",\"content\":\"$3\",\"messageId\":\"$2\",\"attachments\":[]}"
}
out=$work/exports
mkdir -p "$out"
archive=$out/everything.json
# A batch of alice's with the export folder granted, as the save dialog grants a pick's folder.
as_alice_granted() {
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$alice_data "$invoke" --grant "$out" --batch 2>>"$batch_err" | tail -n +3
}
export_line() { echo "export_archive {\"path\":\"$archive\",\"conversationId\":null}"; }

m1=$(new_id) m2=$(new_id) m3=$(new_id)
mapfile -t replies < <(as_alice "$(send "$channel" "$m1" 'first')" "$(send "$channel" "$m2" 'second, deleted')" \
  "$(send "$channel" "$m3" 'third')" "delete_message {\"messageId\":\"$m2\",\"userId\":\"$alice\"}" \
  "toggle_saved_message {\"messageId\":\"$m1\"}")
check "alice sends three, deletes one and saves one (${replies[*]})" \
  test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 5
# Receipts are a direct conversation's: bob's ingest of the DM owes alice a delivered one,
# and he marks her message read.
mapfile -t replies < <(as_alice "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
mapfile -t replies < <(as_bob "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}")
d1=$(new_id)
mapfile -t replies < <(as_alice "$(send "$dm" "$d1" 'hello bob')")
check "alice writes in the DM (${replies[0]:0:80})" grep -q '"ok"' <<<"${replies[0]}"
mapfile -t replies < <(as_bob "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}" \
  "mark_messages_read {\"conversationId\":\"$dm\",\"userId\":\"$bob\",\"messageIds\":[\"$d1\"]}")
check "bob takes the DM in and marks her message read (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
mapfile -t replies < <(as_alice "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" \
  "list_dm_channels {\"userId\":\"$alice\"}")
check "alice takes in his receipts and lists her DMs (${replies[1]:0:80})" grep -q '"ok"' <<<"${replies[1]}"

mapfile -t replies < <(as_alice_granted "$(export_line)")
result=${replies[0]}
check "the export answers its counts ($result)" \
  test "$(jq -c '.ok | [.path, .conversations, .messages, .attachments, .attachments_written, .attachments_missing]' <<<"$result")" = \
  "[\"$archive\",2,4,0,0,[]]"
check "the archive is tagged, versioned and of the whole account" \
  jq -e '.format=="venlox-archive" and .version==1 and .scope.kind=="account"' "$archive"
check "its size is the one reported" test "$(jq .ok.bytes <<<"$result")" = "$(stat -c %s "$archive")"
check "the archive is owner-only" test "$(stat -c %a "$archive")" = 600
check "no files folder was made" test ! -e "$out/everything-files"
check "nor is a .part file left" test ! -e "$archive.part"
by_id() { jq -c --arg id "$1" "[.conversations[].messages[] | select(.id == \$id)][0] | $2" "$archive"; }
check "the deleted message has a null text" test "$(by_id "$m2" '[.text, .attachments, (.deleted_at != null)]')" = '[null,[],true]'
check "the deleted text is nowhere in the file" test "$(grep -c 'second, deleted' "$archive")" = 0
check "the saved one is marked and keeps its text" test "$(by_id "$m1" '[.text, .saved]')" = '["first",true]'
check "bob's receipts stand on alice's DM message, delivered before read" \
  test "$(by_id "$d1" '[.text, [.receipts[] | [.reader_id, .kind]]]')" = \
  "[\"hello bob\",[[\"$bob\",\"delivered\"],[\"$bob\",\"read\"]]]"
check "the DM is listed as one" \
  test "$(jq -c --arg dm "$dm" '.conversations[] | select(.id == $dm) | .kind' "$archive")" = '"dm"'
check "the channel's messages carry no receipts" test "$(by_id "$m1" '.receipts')$(by_id "$m3" '.receipts')" = '[][]'

# A second export stopped at its rename leaves the first one untouched.
cp "$archive" "$work/first.json"
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(export_line)" |
  VENLOX_CRASH_AT=export_archive:before_rename VENLOX_DATA_DIR=$alice_data "$invoke" --grant "$out" --batch \
    >/dev/null 2>>"$batch_err"
status=$?
check "the second export stopped before its rename (status $status)" test "$status" = 86
check "the first archive is byte for byte intact" cmp -s "$work/first.json" "$archive"
m4=$(new_id)
mapfile -t replies < <(as_alice_granted "$(send "$channel" "$m4" 'fourth')" "$(export_line)")
check "a third export succeeds (${replies[1]})" test "$(jq .ok.messages <<<"${replies[1]}")" = 5
check "and replaces the archive" test "$(by_id "$m4" .text)" = '"fourth"'
check "leaving no .part file" test ! -e "$archive.part"

# The fetch refuses a name that leaves the folder before it asks the service for anything.
before=$(control '/_test/requests?since=0' | jq '[.[].seq] | max // 0')
record="{\"content_hash\":\"v2-$(printf '%064d' 0)\",\"storage_key\":\"media/x.enc\",\"sha256\":\"$(printf '%064d' 0)\",\"scope\":{\"kind\":\"content\"},\"content_type\":null,\"file\":\"../x\"}"
mapfile -t replies < <(as_alice_granted \
  "fetch_export_attachments {\"filesDir\":\"$out/everything-files\",\"attachments\":[$record]}")
check "the fetch refuses ../x (${replies[0]})" \
  test "${replies[0]}" = '{"error":"refusing attachment file name \"../x\": must be a single path component"}'
check "without making the folder" test ! -e "$out/everything-files"
unscoped=$(jq -c '.scope = {kind: "conversation", conversation_id: "c1"} | .file = "fine.bin"' <<<"$record")
mapfile -t replies < <(as_alice_granted \
  "fetch_export_attachments {\"filesDir\":\"$out/everything-files\",\"attachments\":[$unscoped]}")
check "a scope without its key version is the bridge's argument error (${replies[0]})" \
  grep -q '^{"error":"invalid args `attachments` for command `fetch_export_attachments`: missing field `key_version`' <<<"${replies[0]}"
presigns=$(control "/_test/requests?since=$before" | jq '[.[] | select(.path == "/v1/r2/presign")] | length')
check "and no presign request reached the service ($presigns)" test "$presigns" = 0

# Bob's export with one attachment in his media cache and one not, then the fetch of the other.
random_png "$work/picture.png" 120 80
head -c 300000 /dev/urandom >"$work/file.bin"
control /_test/deployment -H 'content-type: application/json' --data-binary '{"attachments_shared":false}' >/dev/null
file_json() { echo "{\"path\":\"$1\",\"filename\":\"$(basename "$1")\",\"contentType\":\"$2\"}"; }
m5=$(new_id)
sent=$(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"two files\",\"messageId\":\"$m5\",\"attachments\":[$(file_json "$work/picture.png" image/png),$(file_json "$work/file.bin" application/octet-stream)]}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$work/picture.png" --grant "$work/file.bin" 2>>"$batch_err" | tail -n 1)
check "alice sends a picture and a file (${sent:0:120})" test "$(jq -r .ok.id <<<"$sent")" = "$m5"
bob_out=$work/bob-exports
mkdir -p "$bob_out"
coproc BATCH { VENLOX_DATA_DIR=$bob_data exec "$invoke" --grant "$bob_out" --batch 2>>"$batch_err"; }
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" >/dev/null
say "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" >/dev/null
say "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50}" >"$work/bob-read.json"
content=$(jq -c --arg id "$m5" '.ok.messages[] | select(.id == $id) | .content | fromjson' "$work/bob-read.json")
say "get_media_url $(jq -c --arg c "$channel" '._att[0] | {r2Key: .key, contentHash: .hash, contentType: .ct, sha256: .sha,
  keyScope: {kind: "conversation", conversation_id: $c, key_version: .kv}}' <<<"$content")" >"$work/bob-url.json"
check "bob opens the picture, which puts it in his media cache ($(head -c 120 "$work/bob-url.json"))" grep -q '"ok"' "$work/bob-url.json"
say "export_archive {\"path\":\"$bob_out/bob.json\",\"conversationId\":\"$channel\"}" >"$work/bob-export.json"
files=$bob_out/bob-files
picture_file=$(jq -r --arg id "$m5" '.conversations[0].messages[] | select(.id == $id) | .attachments[0].file' "$bob_out/bob.json")
file_file=$(jq -r --arg id "$m5" '.conversations[0].messages[] | select(.id == $id) | .attachments[1].file' "$bob_out/bob.json")
check "bob's export copies one attachment and lists one ($(head -c 300 "$work/bob-export.json"))" \
  test "$(jq -c '.ok | [.attachments, .attachments_written, (.attachments_missing | length)]' "$work/bob-export.json")" = '[2,1,1]'
check "the cached picture is there with its digest" \
  test "$(sha256sum <"$files/$picture_file" | cut -c1-64)" = "$(jq -r '._att[0].sha' <<<"$content")"
check "the file is listed under its conversation's key" \
  test "$(jq -c '.ok.attachments_missing[0] | [.file, .scope]' "$work/bob-export.json")" = \
  "[\"$file_file\",{\"kind\":\"conversation\",\"conversation_id\":\"$channel\",\"key_version\":$(jq '._att[1].kv' <<<"$content")}]"
fetch_line="fetch_export_attachments $(jq -c '{filesDir: .ok.files_dir, attachments: .ok.attachments_missing}' "$work/bob-export.json")"
say "$fetch_line" >"$work/bob-fetch1.json"
check "the fetch writes the file ($(cat "$work/bob-fetch1.json"))" test "$(cat "$work/bob-fetch1.json")" = '{"ok":{"fetched":1,"failed":[]}}'
check "with alice's bytes" cmp -s "$work/file.bin" "$files/$file_file"
before=$(control '/_test/requests?since=0' | jq '[.[].seq] | max // 0')
say "$fetch_line" >"$work/bob-fetch2.json"
close_batch
check "a second fetch counts the same ($(cat "$work/bob-fetch2.json"))" test "$(cat "$work/bob-fetch2.json")" = '{"ok":{"fetched":1,"failed":[]}}'
check "and asks for no download address" \
  test "$(control "/_test/requests?since=$before" | jq '[.[] | select(.path == "/v1/r2/presign")] | length')" = 0

# Signed out: refused, nothing written.
signed_out=$out/signed-out.json
mapfile -t replies < <(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  'logout {"deleteData":false}' "export_archive {\"path\":\"$signed_out\",\"conversationId\":null}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --grant "$out" --batch 2>>"$batch_err" | tail -n +3)
check "signed out the export is refused (${replies[1]:-})" \
  test "${replies[1]:-}" = '{"error":"core_error:not_signed_in: Not signed in"}'
check "and writes nothing" test ! -e "$signed_out" -a ! -e "$signed_out.part"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
