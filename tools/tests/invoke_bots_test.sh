#!/usr/bin/env bash
# A group's bots through the headless runner against a started testbed. alice administers the
# group, bob is a member; the bot is an account of its own whose two host devices are signed in
# for real (their key packages published), seeded as the group's bot with a third, revoked
# host, so alice's MLS group holds the hosts' leaves. alice lists the bot and opens it, bob
# finds neither; a revocation of a device the bot does not have changes nothing, one of a real
# host drops its leaf; the deletion drops the bot, and a second one sends nothing. Then a second
# bot is deleted while the commit of the reconcile is held at the service and alice's process
# is killed (SIGKILL): after a restart the bot is gone and her next send in the group, whose
# pre-seal sweep reconciles, leaves no bot leaf, and bob reads every message.
# Usage: invoke_bots_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
# A line written to a runner that has just died must not end this script.
trap '' PIPE

start_with_bob_in_alice_group
when=2026-01-01T00:00:00+00:00

devices_of() { world -r --arg u "$1" '[.devices[] | select(.user_id == $u) | .device_id] | join(" ")'; }
# The leaves of <user>:<device> in the tree alice's group last published.
leaves_of() {
  control /_test/ds/group-leaves -H 'content-type: application/json' \
    --data-binary "{\"conversation_id\":\"$group\",\"identity\":\"$1:$2\"}" | jq -c .leaves
}
has_leaf() { test "$(leaves_of "$1" "$2")" != '[]'; }
has_no_leaf() { test "$(leaves_of "$1" "$2")" = '[]'; }
commits_posted() { posts_to /v1/commits; }
error_of() { jq -r .error <<<"$1"; }
# Seeds <user> into alice's group as a bot named <username> whose hosts are the given device
# ids (a "-" before an id seeds that host revoked): a member with is_bot, on the group's MLS
# roster, with its bot record.
seed_bot() {  # seed_bot <user> <username> <device>...
  control /_test/ds/world >"$work/world-now.json"
  python3 - "$work/world-now.json" "$group" "$alice" "$when" "$@" >"$work/seed.json" <<'PY'
import json, sys
world, group_id, admin, when, user, name, *hosts = json.load(open(sys.argv[1])), *sys.argv[2:]
group = [g for g in world["groups"] if g["group"]["id"] == group_id][0]
group["members"].append({"user_id": user, "username": name, "role": "member", "joined_at": when, "is_bot": True})
group["membership_version"] += 1
def host(d):
    revoked = d.startswith("-")
    return {"device_id": d.lstrip("-"), "device_name": None if revoked else "host " + d, "created_at": when,
            "last_seen": when, "platform": "linux", "certified": True, "revoked_at": when if revoked else None}
group["bots"].append({"user_id": user, "username": name, "preferred_name": None, "description": None,
                      "created_by": admin, "created_at": when, "hosts": [host(d) for d in hosts]})
home = [c for c in world["conversations"] if c["id"] == group_id][0]
home["roster"].append({"user_id": user, "member_since": when})
print(json.dumps({"groups": [group], "conversations": [home]}))
PY
  control /_test/ds/seed -H 'content-type: application/json' --data-binary "@$work/seed.json" >/dev/null
}

# ---- the bot and its hosts ----
bot_data=$work/bot-host1
bot=$(enrol helper@example.test "$bot_data")
d1=$(devices_of "$bot")
enrol_further_device helper@example.test "$work/bot-host2" "$bot_data" "$bot"
close_batch
d2=$(devices_of "$bot" | tr ' ' '\n' | grep -vx "$d1")
check "the bot has two host devices ($d1, $d2)" test -n "$d1" -a -n "$d2"
d3=RETIRED0HOST0000000000000D3
seed_bot "$bot" helper "$d1" "$d2" "-$d3"
mapfile -t replies < <(batch_as "$alice_data" "$alice" "catch_up_all_mls_groups {\"userId\":\"$alice\"}")
both_hosts_in() { has_leaf "$bot" "$d1" && has_leaf "$bot" "$d2"; }
check "alice's group holds both hosts' leaves (${replies[0]:0:200})" within 30 both_hosts_in

# ---- reading ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" "list_group_bots {\"groupId\":\"$group\"}" \
  "get_bot {\"botUserId\":\"$bot\"}")
check "alice lists one bot with two active hosts (${replies[0]})" \
  test "$(jq -c '.ok | [length, .[0].userId, .[0].groupId, .[0].displayName, .[0].createdBy, .[0].hostCount]' \
    <<<"${replies[0]}")" = "[1,\"$bot\",\"$group\",\"helper\",\"$alice\",2]"
check "alice opens the bot: two hosts and the group's cap of 25 (${replies[1]})" \
  test "$(jq -c '.ok | [(.hosts | map(.deviceId)), (.hosts | map(.name)), .groupBotCap, .hostCount]' <<<"${replies[1]}")" \
  = "[[\"$d1\",\"$d2\"],[\"host $d1\",\"host $d2\"],25,2]"
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_bot {\"botUserId\":\"$bot\"}" \
  "list_group_bots {\"groupId\":\"$group\"}")
check "bob finds no bot he administers (${replies[0]})" \
  test "$(error_of "${replies[0]}")" = "core_error:bot_gone: no bot with that id in a group you administer"
check "bob's list of the group's bots is refused with the service's 403 (${replies[1]})" \
  grep -q '403' <<<"$(error_of "${replies[1]}")"

# ---- revoking a host ----
# bob's device runs as his window does, in the group's room: he hears of each change.
start_listener bob_window "$bob_data" "$bob" "[\"$group\"]"
check "bob's running device is in the group's room" room_holds "$group" 1
bots_changed=".type == \"bots_changed\" and .group_id == \"$group\""
told() { test "$(jq -s "[.[] | select(has(\"event\")) | .event | select($bots_changed)] | length" "$work/bob_window.out")" = "$1"; }
before=$(commits_posted)
mapfile -t replies < <(batch_as "$alice_data" "$alice" "revoke_bot_host {\"botUserId\":\"$bot\",\"deviceId\":\"nope\"}")
check "a device the bot does not have is no host of it (${replies[0]})" \
  test "$(error_of "${replies[0]}")" = "core_error:bot_host_gone: no such host for this bot"
check "and no commit followed" test "$(commits_posted)" = "$before"
mapfile -t replies < <(batch_as "$alice_data" "$alice" "revoke_bot_host {\"botUserId\":\"$bot\",\"deviceId\":\"$d2\"}")
check "revoking the second host answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "the testbed lists that host revoked" \
  test "$(world -r --arg b "$bot" --arg d "$d2" \
    '.groups[].bots[] | select(.user_id == $b) | .hosts[] | select(.device_id == $d) | .revoked_at | type')" = string
check "a commit reached the log after the revocation" test "$(commits_posted)" -gt "$before"
check "the revoked host's leaf left the group" has_no_leaf "$bot" "$d2"
check "the other host's leaf stayed" has_leaf "$bot" "$d1"
check "the revocation was told in the group's room" within 30 told 1
mapfile -t replies < <(batch_as "$alice_data" "$alice" "get_bot {\"botUserId\":\"$bot\"}")
check "the bot now shows one host (${replies[0]})" \
  test "$(jq -c '.ok | [.hostCount, (.hosts | map(.deviceId))]' <<<"${replies[0]}")" = "[1,[\"$d1\"]]"

# ---- deleting ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" "delete_bot {\"botUserId\":\"$bot\"}" \
  "delete_bot {\"botUserId\":\"$bot\"}")
check "deleting the bot answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "a second deletion finds no bot (${replies[1]})" \
  test "$(error_of "${replies[1]}")" = "core_error:bot_gone: no bot with that id in a group you administer"
check "only one deletion was sent" test "$(posts_to /v1/bots/delete)" = 1
check "the testbed holds no bot in the group" test "$(world --arg g "$group" '.groups[] | select(.group.id == $g) | .bots | length')" = 0
check "the deleted bot's leaves left the group" has_no_leaf "$bot" "$d1"
check "the deletion was told in the group's room, once" within 30 told 2
stop_listener bob_window

# ---- a deletion cut short by a kill ----
second_data=$work/bot2-host
second=$(enrol sorter@example.test "$second_data")
e1=$(devices_of "$second")
seed_bot "$second" sorter "$e1"
mapfile -t replies < <(batch_as "$alice_data" "$alice" "catch_up_all_mls_groups {\"userId\":\"$alice\"}")
check "alice's group holds the second bot's leaf" within 30 has_leaf "$second" "$e1"

runner_in_file=$work/alice-runner.in
rm -f "$runner_in_file" "$work/alice-runner.out"
mkfifo "$runner_in_file"
commits_before=$(commits_posted)
control /_test/delay -H 'content-type: application/json' --data-binary '{"path":"/v1/commits","ms":3000}' >/dev/null
VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$runner_in_file" >"$work/alice-runner.out" 2>>"$batch_err" &
runner_pid=$!
exec {runner_in}>"$runner_in_file"
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "delete_bot {\"botUserId\":\"$second\"}" >&"$runner_in"
controls_empty() { test "$(control /_test/controls)" = '[]'; }
check "the reconcile's commit reached the service and is held there" within 60 controls_empty
kill -9 "$runner_pid"
exec {runner_in}>&-
wait "$runner_pid" 2>/dev/null
check "alice was killed before the deletion answered ($(tail -n 1 "$work/alice-runner.out"))" \
  test "$(wc -l <"$work/alice-runner.out")" -lt 3
# One verdict over the whole log (the rolled-over part too): -e alone judges only jq's last output.
held_answered() { cat "$work/testbed/requests.jsonl"* | jq -en \
  '[inputs | select(.path == "/v1/commits" and ((.controls // []) | index("delay")))] | length > 0' >/dev/null; }
check "the held commit was answered at the service" within 60 held_answered
check "the second bot is gone at the testbed" \
  test "$(world --arg g "$group" '.groups[] | select(.group.id == $g) | .bots | length')" = 0

new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$batch_err" | jq -r .; }
after_kill=$(new_id)
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"after the kill\",\"messageId\":\"$after_kill\",\"attachments\":[]}")
check "alice's next send in the group goes out (${replies[0]})" test "$(jq -r .ok.id <<<"${replies[0]}")" = "$after_kill"
check "no bot leaf is left in her group" has_no_leaf "$second" "$e1"
check "nor of the first bot" has_no_leaf "$bot" "$d1"
check "commits after the kill reached the log" test "$(commits_posted)" -gt "$commits_before"
mapfile -t replies < <(batch_as "$bob_data" "$bob" "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":100}")
check "bob reads the message sent after the kill (${replies[1]:0:300})" \
  test "$(jq -r --arg id "$after_kill" '[.ok.messages[] | select(.id == $id) | .content] | join("")' <<<"${replies[1]}")" \
  = "after the kill"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
