#!/usr/bin/env bash
# Replaying a Telegram chat's history through the headless runner against a started testbed.
# alice's group "Crew" (its default channel "general") takes bob by invite; alice imports the
# export's structure into it, then replays "general" of 30 text messages in batches of 25:
# 25 posted, then 5, then nothing more, done. bob ingests the channel and reads the 30
# messages in the export's order, each with its author from the export. Then a 300-message
# chat is replayed 20 times, each call killed at one of the replay's three crash points in
# turn and called again: the channel's envelope log holds every derived id exactly once and
# the last call says done.
# Usage: invoke_import_history_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group

# write_chat <folder> <count>: a chat "Crew" of <count> text messages by two authors.
write_chat() {
  mkdir -p "$1"
  python3 - "$1/result.json" "$2" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
authors = [("Ada Lovelace", "user100"), ("Grace Hopper", "user200")]
messages = []
for i in range(1, count + 1):
    name, uid = authors[i % 2]
    body = "message %d" % i
    messages.append({"id": i, "type": "message", "date": "2023-11-14T22:13:20",
                     "date_unixtime": str(1700000000 + i), "from": name, "from_id": uid,
                     "text": body, "text_entities": [{"type": "plain", "text": body}]})
json.dump({"name": "Crew", "type": "private_supergroup", "id": 1234567890, "messages": messages}, open(path, "w"))
PY
}
alice_picks() {  # alice_picks <folder> <line>...
  local folder=$1; shift
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$folder" 2>>"$batch_err" | tail -n +3
}
replay_line() { echo "import_channel_history {\"source\":\"telegram\",\"path\":\"$1\",\"userId\":\"$alice\",\"groupId\":\"$group\",\"channel\":\"general\"${2:+,\"limit\":$2}}"; }

chat=$work/chat
write_chat "$chat" 30
applied=$(alice_picks "$chat" "import_apply {\"source\":\"telegram\",\"path\":\"$chat\",\"userId\":\"$alice\",\"target\":\"$group\"}")
check "the export's structure lands in alice's group, its general channel found (${applied:0:300})" \
  test "$(jq -c '.ok | [.created_group, .channels_existing, (.failures | length)]' <<<"$applied")" = '[false,1,0]'

refused=$(batch_as "$alice_data" "$alice" "$(replay_line "$chat")")
check "a replay of a path no dialog picked is refused (${refused:0:200})" \
  test "$(jq -r .error <<<"$refused")" = "import_channel_history: that location was not chosen in a file dialog on this device"

mapfile -t batches < <(alice_picks "$chat" "$(replay_line "$chat")" "$(replay_line "$chat")" "$(replay_line "$chat")")
counts() { jq -c '.ok | [.posted, .handled, .done, .total, (.failures | length)]' <<<"$1"; }
check "the first call posts 25 of 30 (${batches[0]:0:300})" test "$(counts "${batches[0]}")" = '[25,25,false,30,0]'
check "the second posts the last 5 (${batches[1]:0:300})" test "$(counts "${batches[1]}")" = '[5,30,true,30,0]'
check "the third posts nothing and is done (${batches[2]:0:300})" test "$(counts "${batches[2]}")" = '[0,30,true,30,0]'
check "the calls name the group's channel" test "$(jq -r .ok.channel_id <<<"${batches[0]}")" = "$channel"
envelope_ids() { control "/_test/ds/envelopes?conversation_id=$channel" | jq -r '.envelopes[].id'; }
check "the channel's envelope log holds 30 envelopes" test "$(envelope_ids | wc -l)" = 30

# bob reads them in the export's order, each with its author from the export.
open_batch "$bob_data"
say 'get_session {}' >/dev/null
unlocked=$(say "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}")
ingested=$(say "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}")
read_reply=$(say "read_channel_messages {\"channelId\":\"$channel\",\"limit\":200,\"cursor\":null}")
close_batch
check "bob ingests the channel (${ingested:0:200}; his unlock answered ${unlocked:0:200})" jq -e '.ok' <<<"$ingested"
expected=$(python3 -c 'import json; print(json.dumps([["message %d" % i, "Ada Lovelace" if i % 2 == 0 else "Grace Hopper", str(i)] for i in range(1, 31)], separators=(",", ":")))')
got=$(jq -c '[.ok.messages | sort_by(.sent_at, .id)[] | select(.origin != null) | [.content, .origin.author_name, .origin.message_id]]' <<<"$read_reply")
check "bob reads the 30 messages in export order with their authors (${got:0:300})" test "$got" = "$expected"

# ---- killed at each crash point in turn ----
long=$work/long
long_count=300
write_chat "$long" "$long_count"
points=(import_history:after_enqueue import_history:after_send import_history:after_cursor)
# The long chat is the same chat grown to $long_count messages: its first 30 give the same ids
# as the ones posted above, so the replay of "general" goes on after them.
long_line() { echo "import_channel_history {\"source\":\"telegram\",\"path\":\"$long\",\"userId\":\"$alice\",\"groupId\":\"$group\",\"channel\":\"general\",\"limit\":$1}"; }
statuses=()
uneven=()
for round in $(seq 0 19); do
  point=${points[$((round % 3))]}
  # A killed call gets through its whole run of messages before its crash point, so each call
  # takes 5: twenty kills and their calls after them handle at most 200 of the 270 left.
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(long_line 5)" |
    VENLOX_CRASH_AT=$point VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$long" >"$work/killed.out" 2>>"$batch_err"
  statuses+=("$?")
  # Called again after each kill.
  again=$(alice_picks "$long" "$(long_line 5)")
  jq -e '.ok.failures == []' <<<"$again" >/dev/null || uneven+=("$point: ${again:0:300}")
done
last=$(alice_picks "$long" "$(long_line 200)")
check "every killed call died at its crash point (${statuses[*]})" test "$(printf '%s\n' "${statuses[@]}" | sort -u | tr -d '\n')" = 86
check "each call after a kill went on without a failure (${uneven[*]:-})" test "${#uneven[@]}" = 0
check "the last call says done (${last:0:300})" test "$(jq -c '.ok | [.handled, .total, .done]' <<<"$last")" = "[$long_count,$long_count,true]"
logged=$work/long.logged
envelope_ids >"$logged"
# The ids the replay derives: the time (48 bits) then 10 bytes of a SHA-256 over a label and
# the length-prefixed source, group, channel and message id, in Crockford base32.
python3 - "$group" "$channel" "$long_count" >"$work/long.expected" <<'PY'
import hashlib, struct, sys
group, channel, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
for i in range(1, count + 1):
    h = hashlib.sha256(b"venlox-import-history-v1")
    for text in ("telegram", group, channel, str(i)):
        b = text.encode()
        h.update(struct.pack(">Q", len(b)) + b)
    value = ((1700000000 + i) * 1000 << 80) | int.from_bytes(h.digest()[:10], "big")
    print("".join(alphabet[(value >> (5 * k)) & 31] for k in range(25, -1, -1)))
PY
check "the channel's log holds each of the $long_count derived ids exactly once ($(wc -l <"$logged") envelopes)" \
  test "$(sort "$logged" | uniq -c | awk '$1 != 1' | wc -l)-$(sort -u "$logged" | comm -3 - <(sort -u "$work/long.expected") | wc -l)-$(wc -l <"$logged")" = "0-0-$long_count"

exit $(( failures > 0 ))
