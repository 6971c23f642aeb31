#!/usr/bin/env bash
# A bot that lives on the stand-in bot host, through the headless runner: the host pairs the
# echo App and prints its code; alice previews it typed loosely and creates the bot with
# #general granted; the bot's device joins the group by welcome and answers bob's "/echo hi"
# in #general, never his line in #random. Killed with -9 and started again, the host resumes
# the bot, which still answers. A second bot whose host holds back its key packages while
# alice's create_bot waits for them: alice is killed with -9 in that wait; the bot and its
# approval stand, and alice's next send in the group brings the bot's device in once its key
# packages are out, after which it answers too. A build of another App hash is refused by its
# host, and told to the service, until the approved build is back. A further host that the
# host opens itself is approved by alice, and checks her signed approval before it takes it.
# Usage: invoke_bot_host_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group
general=$channel
random=$(new_text_channel random)
start_bothost
error_of() { jq -r .error <<<"$1"; }
typed() { local c; c=$(tr 'A-Z' 'a-z' <<<"$1"); echo "${c:0:4}-${c:4}"; }
host_bot() { bothost_control /_test/bothost/bots | jq -c --arg r "$1" '.bots[] | select(.request_id == $r)'; }
pair() { bothost_control /_test/bothost/pair -H 'content-type: application/json' --data-binary "$1"; }

# ---- pairing and creating the echo bot ----
echo_pair=$(pair '{"app":"echo"}')
code=$(jq -r .code <<<"$echo_pair")
echo_request=$(jq -r .request_id <<<"$echo_pair")
check "the host prints an eight-character code ($echo_pair)" grep -Eq '^[0-9A-HJKMNP-TV-Z]{8}$' <<<"$code"
reply=$(batch_as "$alice_data" "$alice" "preview_bot_pairing {\"groupId\":\"$group\",\"code\":\"$(typed "$code")\"}")
check "alice's preview of $(typed "$code") shows the echo App (${reply:0:200})" \
  test "$(jq -r .ok.app.manifest.name <<<"$reply")" = echo
app_hash=$(jq -r .ok.app.appHash <<<"$reply")
manifest_hash=$(jq -r .ok.app.manifestHash <<<"$reply")
create_input() {  # create_input <code> <name>
  jq -nc --arg g "$group" --arg c "$1" --arg n "$2" --arg a "$app_hash" --arg m "$manifest_hash" --arg ch "$general" \
    '{input: {groupId: $g, code: $c, displayName: $n, appHash: $a, manifestHash: $m,
              grants: {channels: [{id: $ch, name: "general"}], history: 0, events: ["created"]}}}'
}
reply=$(batch_as "$alice_data" "$alice" "create_bot $(create_input "$(typed "$code")" Echo)")
bot=$(jq -r .ok.userId <<<"$reply")
check "create_bot with #general answers the bot's summary (${reply:0:300})" \
  test "$(jq -c '.ok | [.groupId, .displayName, .hostCount]' <<<"$reply")" = "[\"$group\",\"Echo\",1]"

joined() { test "$(host_bot "$1" | jq -r .joined)" = true; }
running() { test "$(host_bot "$1" | jq -r .report.state)" = running; }
check "the bot's device joins the group by welcome within 60 s ($(host_bot "$echo_request"))" within 60 joined "$echo_request"
check "the host runs the App under alice's approval ($(host_bot "$echo_request" | jq -c .report))" \
  within 60 running "$echo_request"
check "the service holds the host's report" \
  test "$(world -r --arg b "$bot" '.groups[].bot_apps[]? | select(.bot_user_id == $b) | .report.state')" = running

send() {  # send <data> <user> <channel> <text>
  batch_as "$1" "$2" "send_message {\"conversationId\":\"$3\",\"senderId\":\"$2\",\"content\":\"$4\",\"attachments\":[]}"
}
# How many messages <text> sent by <sender> <user> on <data> has read in <channel>.
read_count() {  # read_count <data> <user> <channel> <sender> <text>
  batch_as "$1" "$2" "ingest_channel_envelopes {\"userId\":\"$2\",\"channelId\":\"$3\"}" \
    "read_channel_messages {\"channelId\":\"$3\",\"limit\":100}" | tail -n 1 |
    jq --arg s "$4" --arg t "$5" '[.ok.messages[] | select(.sender_id == $s and .content == $t)] | length'
}
# Whether <user> on <data> has read in <channel> a message <text> sent by <sender>.
reads() { test "$(read_count "$@")" -gt 0 2>/dev/null; }  # reads <data> <user> <channel> <sender> <text>
handled() { host_bot "$1" | jq -r .messages_handled; }
not() { ! "$@"; }

# ---- the round trip ----
send "$bob_data" "$bob" "$random" "/echo not here" >/dev/null
reply=$(send "$bob_data" "$bob" "$general" "/echo hi")
check "bob's /echo hi in #general is sent (${reply:0:200})" test "$(jq -r .ok.content <<<"$reply")" = "/echo hi"
check "bob reads the bot's answer hi in #general within 60 s" until_seconds 60 reads "$bob_data" "$bob" "$general" "$bot" hi
handled_is() { test "$(handled "$1")" = "$2"; }
check "the host counts one message handled, once its send is over" within 30 handled_is "$echo_request" 1
check "bob's line in #random, sent first, has no answer in #random" \
  not reads "$bob_data" "$bob" "$random" "$bot" "not here"
check "nor in #general" not reads "$bob_data" "$bob" "$general" "$bot" "not here"

# ---- kill -9 of the host ----
kill -9 "$bothost_pid"; wait "$bothost_pid" 2>/dev/null; bothost_pid=
start_bothost
check "the restarted host resumes the bot as joined" within 60 joined "$echo_request"
send "$bob_data" "$bob" "$general" "/echo again" >/dev/null
check "after the host's kill -9 the bot still answers /echo" \
  until_seconds 60 reads "$bob_data" "$bob" "$general" "$bot" again
# The host answers in the order the messages came, so a second answer to "hi" from the
# restarted host went out before its answer to "again", which bob has read.
check "and it answered hi only once" test "$(read_count "$bob_data" "$bob" "$general" "$bot" hi)" = 1
check "counting two messages handled" within 30 handled_is "$echo_request" 2

# ---- kill -9 of alice while create_bot waits for the bot's key packages ----
second_pair=$(pair '{"app":"echo"}')
second_request=$(jq -r .request_id <<<"$second_pair")
reply=$(bothost_control /_test/bothost/withhold-key-packages -H 'content-type: application/json' \
  --data-binary "{\"bot\":\"$second_request\"}")
check "the host holds the second bot's key packages back ($reply)" test "$(jq -r .ok <<<"$reply")" = true
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "create_bot $(create_input "$(jq -r .code <<<"$second_pair")" Second)" >"$work/create-second.in"
VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$work/create-second.in" >"$work/create-second.out" 2>>"$batch_err" &
alice_pid=$!
second_bot() { host_bot "$second_request" | jq -r '.bot_user_id // empty'; }
approved() {
  local b; b=$(second_bot)
  [ -n "$b" ] && test "$(world -r --arg b "$b" '.groups[].bot_apps[]? | select(.bot_user_id == $b) | .approval.seq')" = 1
}
check "the second bot is created and its App approved while alice waits" within 60 approved
kill -9 "$alice_pid"; wait "$alice_pid" 2>/dev/null
second=$(second_bot)
check "alice's create_bot never answered: it was killed in its wait" bash -c "! grep -q userId '$work/create-second.out'"
check "the second bot stands in the group's bot list" \
  test "$(world -r --arg g "$group" --arg b "$second" '.groups[] | select(.group.id == $g) | [.bots[] | select(.user_id == $b)] | length')" = 1
check "its device is not in the group yet" not joined "$second_request"

bothost_control /_test/bothost/withhold-key-packages -H 'content-type: application/json' \
  --data-binary "{\"bot\":\"$second_request\",\"withhold\":false}" >/dev/null
published() {
  test "$(control /_test/ds/world | jq --arg b "$second" '[.key_packages[]? | select(.user_id == $b)] | length')" -gt 0
}
check "the host publishes the second bot's key packages once let" within 60 published
reply=$(send "$alice_data" "$alice" "$general" "welcome, Second")
check "alice's next send in the group goes out (${reply:0:200})" test "$(jq -r .ok.content <<<"$reply")" = "welcome, Second"
check "her pre-seal sweep brought the second bot's device in" within 60 joined "$second_request"
check "the second bot runs its App" within 60 running "$second_request"
send "$bob_data" "$bob" "$general" "/echo both" >/dev/null
check "the second bot answers /echo" until_seconds 60 reads "$bob_data" "$bob" "$general" "$second" both
check "and so does the first" until_seconds 60 reads "$bob_data" "$bob" "$general" "$bot" both

# ---- a build the approval does not cover ----
echo_manifest=$(dirname "$0")/../../testdata/bots/echo/venlox-app.json
offer() {  # offer <manifest file>: the second bot runs that build from now on
  bothost_control /_test/bothost/offer-build -H 'content-type: application/json' \
    --data-binary "$(jq -nc --arg b "$second" --rawfile m "$1" '{bot: $b, manifest: $m}')" >/dev/null
}
refused_as() { test "$(host_bot "$second_request" | jq -r .report.reason)" = "$1"; }
jq '.version = "1.0.1"' "$echo_manifest" >"$work/echo-1.0.1.json"
offer "$work/echo-1.0.1.json"
check "the second bot's host refuses a build of another App hash" within 60 refused_as hash_mismatch
check "and tells the service ($(host_bot "$second_request" | jq -c .report))" \
  test "$(world -r --arg b "$second" '.groups[].bot_apps[]? | select(.bot_user_id == $b) | .report.reason')" = hash_mismatch
offer "$echo_manifest"
check "the approved build runs again" within 60 running "$second_request"

# ---- a further host of the echo bot, opened by the host that runs it ----
further=$(pair "{\"app\":\"echo\",\"target\":\"$bot\",\"pq\":true}")
further_request=$(jq -r .request_id <<<"$further")
reply=$(batch_as "$alice_data" "$alice" \
  "add_bot_host {\"botUserId\":\"$bot\",\"code\":\"$(typed "$(jq -r .code <<<"$further")")\"}")
check "add_bot_host of the host's post-quantum request answers the host (${reply:0:200})" \
  test "$(jq -r '.ok.deviceId | test("-PQ1-")' <<<"$reply")" = true
reply=$(batch_as "$alice_data" "$alice" "get_bot {\"botUserId\":\"$bot\"}")
check "get_bot lists two hosts (${reply:0:200})" test "$(jq -c .ok.hostCount <<<"$reply")" = 2
approval_taken() { test "$(host_bot "$1" | jq -r .host_approval_checked)" = true; }
check "the further host checks alice's signed approval and takes it" within 60 approval_taken "$further_request"
check "with nothing refused ($(host_bot "$further_request" | jq -c '[.stage, .host_approval_refusal]'))" \
  test "$(host_bot "$further_request" | jq -r '.host_approval_refusal // "none"')" = none

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
