#!/usr/bin/env bash
# A group's Apps through the headless runner against a started testbed. alice and carol
# administer the group, bob is a member; the bot b1 is seeded as the group's bot with one host
# device whose latest report says the echo App waits for approval. alice sees the waiting build
# and approves it for the default channel; bob then lists the App and its /echo command, and a
# private request is refused with nothing sent. While the service holds alice's next approval,
# carol's lands first: alice's is stale. Once alice demotes carol, carol's approval verifies on
# no device. Last, alice's process is killed after the service stored an approval whose answer
# it dropped: after a restart the approval is there and the next one takes the number after it.
# Usage: invoke_bot_apps_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group
when=2026-01-01T00:00:00+00:00
echo_manifest=$(cat "$(dirname "$0")/../../testdata/bots/echo/venlox-app.json")
error_of() { jq -r .error <<<"$1"; }

# ---- carol joins and becomes an admin ----
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$carol\"}")
invite=$(batch_as "$carol_data" "$carol" "get_pending_invites {\"userId\":\"$carol\"}" | jq -r '.ok[0].id')
mapfile -t replies < <(batch_as "$carol_data" "$carol" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$carol\"}")
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}" \
  "set_member_role {\"groupId\":\"$group\",\"userId\":\"$carol\",\"role\":\"admin\",\"requesterId\":\"$alice\"}")
check "carol is made an admin (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
mapfile -t replies < <(batch_as "$carol_data" "$carol" "poll_mls_welcomes {\"userId\":\"$carol\"}")
mapfile -t replies < <(batch_as "$bob_data" "$bob" "catch_up_all_mls_groups {\"userId\":\"$bob\"}")

# ---- the bot and its host's report ----
bot=B1BOT00000000000000000000B
host=B1HOST0000000000000000000H
app_hash=sha256:echo-1.0.0
control /_test/ds/world >"$work/world-now.json"
python3 - "$work/world-now.json" "$group" "$alice" "$when" "$bot" "$host" "$app_hash" "$echo_manifest" \
  >"$work/seed.json" <<'PY'
import json, sys
world, (group_id, admin, when, bot, host, app_hash, manifest) = json.load(open(sys.argv[1])), sys.argv[2:]
group = [g for g in world["groups"] if g["group"]["id"] == group_id][0]
group["members"].append({"user_id": bot, "username": "b1", "role": "member", "joined_at": when, "is_bot": True})
group["bots"].append({"user_id": bot, "username": "b1", "preferred_name": None, "description": None,
                      "created_by": admin, "created_at": when,
                      "hosts": [{"device_id": host, "device_name": "rack", "created_at": when, "last_seen": when,
                                 "platform": "linux", "certified": True, "revoked_at": None}]})
group["bot_apps"] = [{"bot_user_id": bot, "approval": None,
                      "report": {"state": "awaiting_approval", "reason": "awaiting_approval",
                                 "detail": "the echo App waits for an admin", "device_id": host, "updated_at": when,
                                 "app_hash": app_hash, "manifest": manifest, "developer_key": None,
                                 "source": "https://apps.example/echo"}}]
print(json.dumps({"groups": [group]}))
PY
check "the bot is seeded" test "$(control /_test/ds/seed -H 'content-type: application/json' \
  --data-binary "@$work/seed.json" | jq -r .ok)" = true
general=$(world -c --arg g "$group" \
  '[.groups[] | select(.group.id == $g) | .channels[] | select(.channel_type == "text") | {id, name: (.name | ascii_downcase)}]')

# ---- alice approves the waiting build ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" "get_bot_app {\"groupId\":\"$group\",\"botUserId\":\"$bot\"}")
page=${replies[0]}
check "alice's page shows the waiting build (${page:0:400})" \
  test "$(jq -c '.ok | [.pending.appHash, .latestSeq, .approved, .approvalRefusal, .report.state]' <<<"$page")" \
  = "[\"$app_hash\",0,null,null,\"awaiting_approval\"]"
check "the suggested grants are the group's text channels" \
  test "$(jq -c '.ok.pending.suggestedGrants.channels' <<<"$page")" = "$general"
manifest_hash=$(jq -r .ok.pending.manifestHash <<<"$page")
approve() {  # approve <manifest hash> <app hash>
  echo "approve_bot_app {\"input\":{\"groupId\":\"$group\",\"botUserId\":\"$bot\",\"development\":false,\"appHash\":\"$2\",\"developerKey\":null,\"manifestHash\":\"$1\",\"grants\":{\"channels\":[{\"id\":\"$channel\",\"name\":\"general\"}],\"actions\":[\"post\",\"reply\"]},\"autoUpdate\":false}}"
}
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$(approve "$manifest_hash" "$app_hash")" \
  "get_bot_app {\"groupId\":\"$group\",\"botUserId\":\"$bot\"}")
check "the approval answers seq 1 and nothing pending (${replies[0]:0:400})" \
  test "$(jq -c '.ok | [.approved.seq, .pending, .latestSeq, .approved.approverUserId]' <<<"${replies[0]}")" \
  = "[1,null,1,\"$alice\"]"
check "the answer is the view read right after" test "$(jq -c .ok <<<"${replies[0]}")" = "$(jq -c .ok <<<"${replies[1]}")"
check "the service stored one approval, as production" \
  test "$(world -c --arg g "$group" '[.groups[] | select(.group.id == $g) | .bot_apps[].approval | .seq, .kind]')" \
  = '[1,"production"]'

# ---- bob sees the App and its command ----
requests_before=$(wc -l <"$work/testbed/requests.jsonl")
mapfile -t replies < <(batch_as "$bob_data" "$bob" "list_group_apps {\"groupId\":\"$group\"}" \
  "list_group_commands {\"groupId\":\"$group\"}" \
  "send_command_request {\"groupId\":\"$group\",\"channelId\":\"$channel\",\"botUserId\":\"$bot\",\"command\":\"echo\",\"args\":\"hi\"}")
check "bob lists one App (${replies[0]:0:300})" \
  test "$(jq -c '.ok | [length, .[0].botUserId, .[0].manifest.name, .[0].manifestJson]' <<<"${replies[0]}")" \
  = "$(jq -nc --arg b "$bot" --arg m "$echo_manifest" '[1, $b, "echo", $m]')"
check "bob's composer offers /echo in #general only (${replies[1]})" \
  test "$(jq -c '.ok | map([.command, .botUsername, .channels, .needsTarget, .request])' <<<"${replies[1]}")" \
  = "[[\"echo\",\"b1\",[\"$channel\"],false,false]]"
check "a private request is refused (${replies[2]})" \
  test "$(error_of "${replies[2]}")" = "bot_requests_unavailable: this App's command is delivered privately to the bot, which this version cannot do yet; nothing was sent or posted"
check "and nothing of it reached the service" \
  test "$(tail -n +"$((requests_before + 1))" "$work/testbed/requests.jsonl" | jq -r .path |
    grep -c -e '^/v1/bots' -e '^/v1/messages/send' -e 'command')" = 0

# ---- two admins at once ----
# alice's request is held for 25 s, under the client's 30 s wait for an answer: carol's whole
# batch runs within it.
narrow() { approve "$manifest_hash" "$app_hash"; }
control /_test/delay -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/bots/app/approve","ms":25000}' >/dev/null
batch_as "$alice_data" "$alice" "$(narrow)" >"$work/alice-stale.out" &
alice_pid=$!
controls_empty() { test "$(control /_test/controls)" = '[]'; }
check "alice's approval is held at the service" within 60 controls_empty
mapfile -t replies < <(batch_as "$carol_data" "$carol" "$(narrow)")
check "carol's approval lands first, as seq 2 (${replies[0]:0:300})" test "$(jq -c .ok.approved.seq <<<"${replies[0]}")" = 2
wait "$alice_pid"
check "alice's is stale ($(cat "$work/alice-stale.out"))" \
  test "$(error_of "$(cat "$work/alice-stale.out")")" = "app_approval_stale: another admin approved this bot just now; look again"

# ---- carol demoted: her approval no longer holds ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "set_member_role {\"groupId\":\"$group\",\"userId\":\"$carol\",\"role\":\"member\",\"requesterId\":\"$alice\"}")
check "alice demotes carol (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
bob_err=$work/bob-apps.err
batch_err=$bob_err
mapfile -t replies < <(batch_as "$bob_data" "$bob" "list_group_apps {\"groupId\":\"$group\"}" \
  "get_bot_app {\"groupId\":\"$group\",\"botUserId\":\"$bot\"}")
batch_err=$work/batch.err
check "bob lists no App (${replies[0]})" test "$(jq -c .ok <<<"${replies[0]}")" = '[]'
check "the refusal is logged" grep -qF \
  "[bots] App approval of $bot does not verify here: the approver is not a current admin of the group (roster: member, not admin)" \
  "$bob_err"
check "the page shows the refusal and seq 2 (${replies[1]:0:400})" \
  test "$(jq -c '.ok | [.approvalRefusal.code, .latestSeq, .approved]' <<<"${replies[1]}")" = '["not_admin",2,null]'

# ---- killed with the answer of a stored approval dropped ----
control /_test/store_then_fail -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/bots/app/approve","drop":true}' >/dev/null
runner_in_file=$work/alice-runner.in
rm -f "$runner_in_file"
mkfifo "$runner_in_file"
VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$runner_in_file" >"$work/alice-runner.out" 2>>"$batch_err" &
runner_pid=$!
exec {runner_in}>"$runner_in_file"
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(narrow)" >&"$runner_in"
stored_seq() { world -r --arg g "$group" '.groups[] | select(.group.id == $g) | .bot_apps[0].approval.seq'; }
stored_three() { test "$(stored_seq)" = 3; }
check "the service stored alice's approval as seq 3" within 60 stored_three
kill -9 "$runner_pid"
exec {runner_in}>&-
wait "$runner_pid" 2>/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" "get_bot_app {\"groupId\":\"$group\",\"botUserId\":\"$bot\"}" \
  "$(narrow)")
check "after the restart the stored approval shows (${replies[0]:0:300})" \
  test "$(jq -c '.ok | [.approved.seq, .latestSeq, .approvalRefusal]' <<<"${replies[0]}")" = '[3,3,null]'
check "the next approval takes seq 4 (${replies[1]:0:300})" test "$(jq -c .ok.approved.seq <<<"${replies[1]}")" = 4

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
