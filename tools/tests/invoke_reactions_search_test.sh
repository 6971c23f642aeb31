#!/usr/bin/env bash
# Reactions and local search through the headless runner against a started testbed: alice
# reacts to her message and bob, a member of her group, reads the reaction with one lookup (a repeated id asked
# once, an unknown id answered empty), then sees it gone after her removal; 401 distinct ids
# go out as lookups of 200, 200 and 1, and with the lookups delayed no more than four are
# open at once. On her device and on bob's after his ingest, alice's "hello", "help" and
# "world" are found by from:alice hel with the typed part highlighted, a date before them
# finds nothing, an unknown sort is refused naming both orders, and a rebuilt index answers
# the same totals.
# Usage: invoke_reactions_search_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_bob_in_alice_group
check "bob accepts alice's invite (${joined[0]})" test "${joined[0]}" = '{"ok":null}'
check "bob's device joins her group (${joined[1]:0:200})" grep -q '"ok"' <<<"${joined[1]}"

send() { echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"$1\",\"attachments\":[]}"; }
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(send hello)" "$(send help)" "$(send world)" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":3}")
m=$(jq -r '.ok.messages[] | select(.content == "hello") | .id' <<<"${replies[3]}")
check "alice's three messages are stored ($m)" test -n "$m"

# Bob's device shows the channel as the program does: its group listed, her messages ingested.
# Reactions count only members of the message's conversation as his group holds them.
mapfile -t replies < <(batch_as "$bob_data" "$bob" "list_user_groups_with_channels {\"userId\":\"$bob\"}" \
  "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}")
check "bob ingests alice's messages (${replies[1]:0:200})" grep -q '"ok"' <<<"${replies[1]}"

# Reactions: alice adds, bob reads, alice removes, bob reads again.
lookups_before=$(posts_to /v1/messages/lookup)
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "add_reaction {\"messageId\":\"$m\",\"userId\":\"$alice\",\"emoji\":\"👍\"}")
check "alice's reaction is accepted (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_reactions_for_messages {\"messageIds\":[\"$m\",\"$m\",\"X\"]}")
check "bob reads alice's reaction and nothing on X (${replies[0]})" test "$(jq -c '.ok' <<<"${replies[0]}")" = \
  "$(jq -nc --arg m "$m" --arg a "$alice" '{($m): [{"emoji":"👍","user_ids":[$a],"count":1}], "X": []}')"
check "one lookup for the three ids" test "$(($(posts_to /v1/messages/lookup) - lookups_before))" = 1
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "remove_reaction {\"messageId\":\"$m\",\"userId\":\"$alice\",\"emoji\":\"👍\"}")
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_reactions {\"messageId\":\"$m\"}")
check "after the removal bob reads none (${replies[0]})" test "${replies[0]}" = '{"ok":[]}'

# A reaction that is no emoji is refused before it is sent: 100 KB of direction controls and
# markup, text, nothing.
adds_before=$(posts_to /v1/reactions/add)
hostile=$(python3 -c 'print("\u202e<img src=x onerror=alert(1)>" * 3000)')
for emoji in "$hostile" "ok" ""; do
  mapfile -t replies < <(batch_as "$alice_data" "$alice" \
    "$(jq -nc --arg m "$m" --arg a "$alice" --arg e "$emoji" '"add_reaction " + ({messageId: $m, userId: $a, emoji: $e} | tojson)' -r)")
  check "a reaction of ${#emoji} characters that is no emoji is refused ($(head -c 120 <<<"${replies[0]}"))" \
    grep -q '"error":"a reaction emoji ' <<<"${replies[0]}"
done
check "and nothing reached the service" test "$(posts_to /v1/reactions/add)" = "$adds_before"
# A service answer with 10,000 reactions on one message, one of them 100 KB of markup: the
# message shows the first 64 that are emoji.
python3 - "$m" "$alice" >"$work/lookup-answer.json" <<'PY'
import json, sys
message, user = sys.argv[1:]
reactions = [{"emoji": "\u202e<b>x</b>" * 10000, "user_ids": [user]}]
reactions += [{"emoji": chr(0x1F600 + i % 64), "user_ids": [user]} for i in range(10000)]
print(json.dumps({"path": "/v1/messages/lookup", "times": 1, "status": 200,
                  "body": {"reactions": [{"message_id": message, "reactions": reactions}]}}))
PY
control /_test/override --data-binary "@$work/lookup-answer.json" >/dev/null
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_reactions {\"messageId\":\"$m\"}")
check "10,000 reactions show as the first 64 ($(jq '.ok | length' <<<"${replies[0]}"))" \
  test "$(jq -c '[.ok | length, (map(.emoji | length) | max)]' <<<"${replies[0]}")" = "[64,1]"

ids() { python3 -c "import json,sys; print(json.dumps([f'id{i}' for i in range(int(sys.argv[1]))]))" "$1"; }
lookups_before=$(posts_to /v1/messages/lookup)
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_reactions_for_messages {\"messageIds\":$(ids 401)}")
sizes=$(jq -r 'select(.path == "/v1/messages/lookup") | .body | fromjson | .reactions_for | length' \
  "$work/testbed/requests.jsonl" | tail -n +$((lookups_before + 1)) | sort -rn | tr '\n' ' ')
check "401 ids go out as 200, 200 and 1 ($sizes)" test "$sizes" = "200 200 1 "
check "every id is answered ($(jq '.ok | length' <<<"${replies[0]}"))" test "$(jq '.ok | length' <<<"${replies[0]}")" = 401

lookups_before=$(posts_to /v1/messages/lookup)
control /_test/delay -X POST -d '{"path":"/v1/messages/lookup","method":"POST","times":10,"ms":600}' >/dev/null
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_reactions_for_messages {\"messageIds\":$(ids 2000)}")
check "2,000 ids are answered after the delays" test "$(jq '.ok | length' <<<"${replies[0]}")" = 2000
most_open=$(jq -r 'select(.path == "/v1/messages/lookup") | .ts' "$work/testbed/requests.jsonl" |
  tail -n +$((lookups_before + 1)) | python3 -c '
import sys, datetime
ts = sorted(datetime.datetime.fromisoformat(l.strip().replace("Z", "+00:00")).timestamp() for l in sys.stdin if l.strip())
print(max((sum(1 for u in ts if t <= u < t + 0.6) for t in ts), default=0))')
check "no more than four lookups open at once ($most_open)" test "$most_open" -le 4 -a "$most_open" -ge 1

# Search, on alice's device and on bob's, who has ingested her messages.
search() { echo "search_messages $1"; }
# After an unlock the index takes in what was stored without it in the background; until it
# has, a search answers "indexing": true and finds nothing. A busy machine can end every
# earlier batch before that, so the searches wait for it in a batch of their own.
index_built() { [ "$(jq -r '.ok.corpus.indexing' <<<"$(say "$(search '{"query":"hel"}')")")" = false ]; }
for side in alice bob; do
  data_of=${side}_data
  open_unlocked_batch "${!data_of}" "${!side}"
  check "$side: the search index has taken in what is stored" within 120 index_built
  replies=("$(say "$(search '{"query":"from:alice hel"}')")" \
    "$(say "$(search '{"query":"before:2000-01-01"}')")" \
    "$(say "$(search '{"query":"x","sort":"oldest"}')")")
  close_batch
  check "$side: from:alice hel finds two (${replies[0]:0:300})" test "$(jq '.ok.total' <<<"${replies[0]}")" = 2
  check "$side: each highlight is [0,3]" \
    test "$(jq -c '[.ok.results[].snippet.highlights]' <<<"${replies[0]}")" = '[[[0,3]],[[0,3]]]'
  check "$side: each result names alice" \
    test "$(jq -r '[.ok.results[].sender_username] | unique | join(",")' <<<"${replies[0]}")" = alice
  check "$side: before 2000 finds nothing, with the corpus filled (${replies[1]})" \
    test "$(jq -c '[.ok.total, (.ok.corpus.message_count > 0)]' <<<"${replies[1]}")" = '[0,true]'
  check "$side: an unknown sort names both orders (${replies[2]})" \
    bash -c 'grep -q recent <<<"$1" && grep -q relevant <<<"$1" && grep -q error <<<"$1"' _ "${replies[2]}"

  mapfile -t replies < <(batch_as "${!data_of}" "${!side}" 'rebuild_search_index {}' \
    "$(search '{"query":"from:alice hel"}')" "$(search '{"query":"world"}')" "$(search '{"query":"before:2000-01-01"}')")
  check "$side: the rebuild answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
  check "$side: the same totals after the rebuild" \
    test "$(jq '.ok.total' <<<"${replies[1]}"),$(jq '.ok.total' <<<"${replies[2]}"),$(jq '.ok.total' <<<"${replies[3]}")" = "2,1,0"
  check "$side: the index is no longer indexing" test "$(jq '.ok.corpus.indexing' <<<"${replies[1]}")" = false
done

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
