#!/usr/bin/env bash
# Groups through the headless runner against a started testbed: alice creates a group and
# lists it (also with the testbed stopped, from the saved directory); bob, a plain member,
# is refused the administrator's commands before anything reaches the change paths, and
# leaves, which relays the leave notice and takes the group out of his listing.
# Usage: invoke_groups_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed

alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")

new_group_with_channel "$alice_data" "$alice"
check "create_group answers a Group with a 26-character id (${replies[0]})" \
  grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$group"
check "its creation time ends in +00:00" grep -q '+00:00$' <<<"$(jq -r .ok.created_at <<<"${replies[0]}")"
check "the Group's keys in order" \
  test "$(jq -c '.ok | keys_unsorted' <<<"${replies[0]}")" = '["id","name","description","owner_id","created_at"]'
check "the listing shows it with role admin and one text channel (${replies[1]})" \
  test "$(jq -c --arg g "$group" '[.ok[] | select(.id == $g) | [.current_user_role, [.channels[].channel_type]]]' <<<"${replies[1]}")" \
  = '[["admin",["text"]]]'

# bob joins as a plain member (members arrive through invites, seeded here).
control /_test/ds/world >"$work/world-now.json"
python3 - "$work/world-now.json" "$group" "$bob" >"$work/seed.json" <<'PY'
import json, sys
world, group_id, bob = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
group = [g for g in world["groups"] if g["group"]["id"] == group_id][0]
group["members"].append({"user_id": bob, "role": "member", "joined_at": "2026-01-01T00:00:00+00:00"})
home = [c for c in world["conversations"] if c["id"] == group_id][0]
home["roster"].append({"user_id": bob, "member_since": "2026-01-01T00:00:00+00:00"})
print(json.dumps({"groups": [group], "conversations": [home]}))
PY
control /_test/ds/seed -H 'content-type: application/json' --data-binary "@$work/seed.json" >/dev/null

mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "update_group {\"groupId\":\"$group\",\"requesterId\":\"$bob\",\"name\":\"Mine\"}" \
  "delete_group {\"groupId\":\"$group\",\"requesterId\":\"$bob\"}" \
  "set_member_role {\"groupId\":\"$group\",\"userId\":\"$alice\",\"role\":\"Admin\",\"requesterId\":\"$bob\"}" \
  "list_user_groups_with_channels {\"userId\":\"$bob\"}" \
  "leave_group {\"groupId\":\"$group\",\"userId\":\"$bob\"}" \
  "list_user_groups_with_channels {\"userId\":\"$bob\"}")
check "a member's update_group is refused (${replies[0]})" \
  test "${replies[0]}" = '{"error":"core_error:group_admin_only: only group admins can update group settings"}'
check "a member's delete_group is refused (${replies[1]})" \
  test "${replies[1]}" = '{"error":"core_error:group_admin_only: only group admins can delete the group"}'
check "role Admin is refused (${replies[2]})" \
  test "${replies[2]}" = "{\"error\":\"invalid role: must be 'admin' or 'member'\"}"
check "no POST reached the change paths" \
  test "$(posts_to /v1/groups/update)$(posts_to /v1/groups/delete)$(posts_to /v1/members/role)" = 000
check "bob's listing shows the group as member" \
  test "$(jq -c --arg g "$group" '[.ok[] | select(.id == $g) | .current_user_role]' <<<"${replies[3]}")" = '["member"]'
check "leave_group answers null (${replies[4]})" test "${replies[4]}" = '{"ok":null}'
check "the request log holds the creation and the leave" \
  test "$(posts_to /v1/groups/create)$(posts_to /v1/groups/leave)" = 11
check "the group left bob's listing (${replies[5]})" test "$(jq -c '.ok' <<<"${replies[5]}")" = '[]'
leave_notices() { control /_test/ds/writes | jq -cS --arg g "$group" '[.sent_data[] | select(.room == $g) | .payload]'; }
some_leave_notice() { [ "$(leave_notices)" != '[]' ]; }
within 10 some_leave_notice || true
check "the relay holds the leave notice" \
  test "$(leave_notices)" = "[{\"group_id\":\"$group\",\"kind\":\"leave\",\"type\":\"membership_changed\"}]"

# With the testbed stopped, alice's listing comes from the saved directory.
stop_testbed
mapfile -t replies < <(batch_as "$alice_data" "$alice" "list_user_groups_with_channels {\"userId\":\"$alice\"}")
check "the listing still shows the group offline (${replies[0]})" \
  test "$(jq -c --arg g "$group" '[.ok[] | select(.id == $g) | [.current_user_role, (.channels | length)]]' <<<"${replies[0]}")" \
  = '[["admin",1]]'

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
