#!/usr/bin/env bash
# The export through the headless runner against a started testbed: alice has a group channel
# holding three of her messages (one deleted, one saved, bob's read receipts on the others)
# and a DM with bob. Exporting everything to a path granted as a save dialog grants it writes
# one owner-only archive that jq reads back (tag, version, account scope, the deleted message
# without its text, the receipts, the saved mark, the DM's peer) and no files folder. A
# second export stopped just before its rename leaves the first archive byte for byte; a
# third replaces it. A fetch whose list names "../x" is refused before anything is asked of
# the service. Signed out, the command answers not_signed_in and writes nothing.
# Usage: invoke_export_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group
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
mapfile -t replies < <(as_bob "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
  "mark_messages_read {\"conversationId\":\"$channel\",\"userId\":\"$bob\",\"messageIds\":[\"$m1\",\"$m3\"]}")
check "bob reads the channel and marks two read (${replies[1]})" test "${replies[1]}" = '{"ok":null}'

mapfile -t replies < <(as_alice "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
mapfile -t replies < <(as_bob "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}")
d1=$(new_id)
mapfile -t replies < <(as_alice "$(send "$dm" "$d1" 'hello bob')" \
  "ingest_channel_envelopes {\"userId\":\"$alice\",\"channelId\":\"$channel\"}")
check "alice writes in the DM and takes in the channel (${replies[*]})" \
  test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 2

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
check "bob's read receipts stand on the two messages" \
  test "$(by_id "$m1" '[.receipts[] | select(.kind == "read") | .reader_id]')$(by_id "$m3" '[.receipts[].reader_id] | unique')" = \
  "[\"$bob\"][\"$bob\"]"
check "the DM names its peer" \
  test "$(jq -c --arg dm "$dm" '.conversations[] | select(.id == $dm) | [.peer_user_id, .messages[0].text]' "$archive")" = \
  "[\"$bob\",\"hello bob\"]"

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
presigns=$(control "/_test/requests?since=$before" | jq '[.[] | select(.path == "/v1/r2/presign")] | length')
check "and no presign request reached the service ($presigns)" test "$presigns" = 0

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
