#!/usr/bin/env bash
# Replaying a Slack ZIP export whose messages link their files on Slack's hosts, through the
# headless runner against a started testbed, its object store and its file host. The host
# serves a report, and a photo behind a redirect to Slack's edge host; one link points at
# another host, one file is gone, one link answers with an HTML page. The replay attaches
# the two served files, names the three others in "[file not imported: ...]" lines and its
# missing-file report with their reasons, and leaves nothing in its staging folder; bob
# downloads the two files with the digests of the bytes the host served.
# Usage: invoke_import_slack_files_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group_and_store
files_port=$(jq -r .files_port "$work/ports.json")
export VENLOX_TEST_IMPORT_FILES=127.0.0.1:$files_port VENLOX_TEST_IMPORT_FILES_CERT=$work/testbed/files-cert.pem
# The runners stage downloads under a temporary folder of the check's own.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

head -c 300000 /dev/urandom >"$work/report.pdf"
head -c 70000 /dev/urandom >"$work/photo.png"
# put_file <control JSON> [<file>]: the file host's file; with <file>, its bytes as body_base64
# (read from a file: a body this large does not fit one argument).
put_file() {
  local answer
  if [ $# -gt 1 ]; then
    jq -c --rawfile bytes <(base64 -w0 "$2") '. + {body_base64: $bytes}' <<<"$1" >"$work/put.json"
  else
    echo "$1" >"$work/put.json"
  fi
  answer=$(control /_test/files/put -H 'content-type: application/json' --data-binary @"$work/put.json")
  [ "$(jq -r .ok <<<"$answer" 2>/dev/null)" = true ] || stop_check "the file host refused a file: ${answer:0:200}"
}
put_file '{"host":"files.slack.com","path":"/files-pri/T1-F1/report.pdf","headers":{"Content-Type":"application/pdf"}}' "$work/report.pdf"
put_file '{"host":"slack.com","path":"/files-pri/T1-F2/photo.png","status":302,"location":"https://edge.slack-edge.com/F2/photo.png","size":0}'
put_file '{"host":"edge.slack-edge.com","path":"/F2/photo.png","headers":{"Content-Type":"image/png"}}' "$work/photo.png"
put_file '{"host":"files.slack.com","path":"/files-pri/T1-F5/page.pdf","headers":{"Content-Type":"text/html"},"body_base64":"PGh0bWw+c2lnbiBpbjwvaHRtbD4="}'

export_zip=$work/crew-slack.zip
python3 - "$export_zip" <<'PY'
import json, sys, zipfile
def link(fid, name, url, size):
    return {"id": fid, "name": name, "size": size, "url_private": url}
messages = [
    {"type": "message", "user": "U1", "text": "the report", "ts": "1700000001.000100",
     "files": [link("F1", "report.pdf", "https://files.slack.com/files-pri/T1-F1/report.pdf", 300000)]},
    {"type": "message", "user": "U2", "text": "a photo", "ts": "1700000002.000100",
     "files": [link("F2", "photo.png", "https://slack.com/files-pri/T1-F2/photo.png", 70000),
               link("F3", "notes.txt", "https://files.example.com/notes.txt", 12)]},
    {"type": "message", "user": "U1", "text": "", "ts": "1700000003.000100",
     "files": [link("F4", "gone_now.zip", "https://files.slack.com/files-pri/T1-F4/gone_now.zip", 40),
               link("F5", "page.pdf", "https://files.slack.com/files-pri/T1-F5/page.pdf", 20)]},
    {"type": "message", "user": "U2", "text": "just words", "ts": "1700000004.000100"},
]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("slack-workspace.json", json.dumps({"team": {"id": "T1", "name": "Crew"}}))
    z.writestr("channels.json", json.dumps([{"id": "C1", "name": "general", "created": 1700000000, "creator": "U1",
        "is_archived": False, "is_general": True, "members": ["U1", "U2"], "topic": {"value": ""}, "purpose": {"value": ""}}]))
    z.writestr("users.json", json.dumps([{"id": "U1", "name": "ann", "real_name": "Ann", "profile": {"display_name": "Ann"}},
                                         {"id": "U2", "name": "ben", "real_name": "Ben", "profile": {"display_name": "Ben"}}]))
    z.writestr("general/2023-11-14.json", json.dumps(messages))
PY
alice_picks() {  # alice_picks <line>...
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$export_zip" 2>>"$batch_err" | tail -n +3
}
applied=$(alice_picks "import_apply {\"source\":\"slack\",\"path\":\"$export_zip\",\"userId\":\"$alice\",\"target\":\"$group\"}")
check "the export's structure lands in alice's group (${applied:0:300})" \
  test "$(jq -c '.ok | [.created_group, .channels_existing, (.failures | length)]' <<<"$applied")" = '[false,1,0]'

replayed=$(alice_picks "import_channel_history {\"source\":\"slack\",\"path\":\"$export_zip\",\"userId\":\"$alice\",\"groupId\":\"$group\",\"channel\":\"C1\"}")
check "the replay posts the four messages with the two served files (${replayed:0:400})" \
  test "$(jq -c '.ok | [.posted, .handled, .total, .files_uploaded, (.failures | length), .done]' <<<"$replayed")" = '[4,4,4,2,0,true]'
check "the three others are reported with their reasons" \
  test "$(jq -c '[.ok.files_missing[] | [.name, .reason, .message_id]]' <<<"$replayed")" = \
  '[["notes.txt","not_allowed_host","1700000002.000100"],["gone_now.zip","link_failed","1700000003.000100"],["page.pdf","link_failed","1700000003.000100"]]'
check "nothing is left in the staging folder ($(ls "$TMPDIR/venlox-import/files" 2>/dev/null | wc -l) files)" \
  test "$(find "$TMPDIR/venlox-import/files" -type f 2>/dev/null | wc -l)" = 0
asked=$(control /_test/files/requests | jq -c '[.[] | .host + .path]')
holds() { jq -e "$1" >/dev/null <<<"$2"; }
check "the host was asked for the files and the redirect's target (${asked:0:300})" \
  holds 'index("slack.com/files-pri/T1-F2/photo.png") != null and index("edge.slack-edge.com/F2/photo.png") != null
         and index("files.slack.com/files-pri/T1-F1/report.pdf") != null' "$asked"

# ---- bob reads the messages and downloads the files
open_unlocked_batch "$bob_data" "$bob"
say "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" >"$work/ingested.json"
say "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50,\"cursor\":null}" >"$work/read.json"
imported=$(jq -c '[.ok.messages[] | select(.origin != null)] | sort_by(.origin.sent_at)' "$work/read.json")
check "bob reads the four imported messages ($(jq length <<<"$imported"))" test "$(jq length <<<"$imported")" = 4
# A message's text and files: content with files is {"_att": [...], "_txt": text}.
body_of() { jq -c --argjson i "$1" '.[$i].content | (try fromjson catch null) as $j
  | if ($j | type) == "object" and ($j | has("_att")) then {att: $j._att, text: ($j._txt // "")} else {att: [], text: .} end' <<<"$imported"; }
att_of() { body_of "$1" | jq -c .att; }
text_of() { body_of "$1" | jq -r .text; }
check "the report's message carries one file and the photo's one" \
  test "$(att_of 0 | jq length)-$(att_of 1 | jq length)-$(att_of 2 | jq length)" = "1-1-0"
check "the photo's message names notes.txt as not imported ($(text_of 1))" \
  test "$(text_of 1)" = "$(printf 'a photo\n[file not imported: notes.txt]')"
check "the third names both of its files, the underscore escaped ($(text_of 2))" \
  test "$(text_of 2)" = "$(printf '%s\n%s' '[file not imported: gone\_now.zip]' '[file not imported: page.pdf]')"
download() {  # download <message index> <out file>
  local args
  args=$(att_of "$1" | jq -c --arg c "$channel" '.[0] | {r2Key: .key, contentHash: .hash, sha256: .sha,
    keyScope: (if .v == 2 then {kind: "content"} else {kind: "conversation", conversation_id: $c, key_version: .kv} end)}')
  say "download_media $args" >"$work/download.json"
  python3 -c 'import json,sys; open(sys.argv[2],"wb").write(bytes(json.load(open(sys.argv[1]))["ok"]))' \
    "$work/download.json" "$2" 2>/dev/null
}
download 0 "$work/got-report.pdf"
download 1 "$work/got-photo.png"
close_batch
digest() { sha256sum "$1" | cut -d' ' -f1; }
check "bob's report has the digest of the bytes the host served" test "$(digest "$work/got-report.pdf")" = "$(digest "$work/report.pdf")"
check "bob's photo, fetched through the redirect, too" test "$(digest "$work/got-photo.png")" = "$(digest "$work/photo.png")"

exit $(( failures > 0 ))
