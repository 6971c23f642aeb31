#!/usr/bin/env bash
# Blocks and abuse reports through the headless runner against a started testbed: after bob
# blocks alice her DM to him and her invite into her group answer "message request pending"; a report with the reason
# "Spam" is refused before anything is sent; a report that also blocks lands once even when
# repeated within the minute; the blocks outlive a restart of the testbed; unblocking lets
# the DM through.
# Usage: invoke_blocks_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
carol=$(enrol carol@example.test "$work/carol")

mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "block_user {\"blockerId\":\"$bob\",\"blockedId\":\"$alice\"}" \
  "block_user {\"blockerId\":\"$bob\",\"blockedId\":\"$bob\"}" \
  "list_blocked_users {\"userId\":\"$bob\"}")
check "bob blocks alice (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "nobody blocks themselves (${replies[1]})" test "${replies[1]}" = '{"error":"cannot block yourself"}'
check "bob's list names alice" test "$(jq -r '[.ok[].user_id] | join(",")' <<<"${replies[2]}")" = "$alice"

mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}" \
  "report_user {\"reportedId\":\"$bob\",\"reason\":\"Spam\",\"alsoBlock\":true}" \
  "report_user {\"reportedId\":\"$alice\",\"reason\":\"spam\",\"alsoBlock\":false}")
check "alice's DM to bob waits as a request (${replies[0]})" test "${replies[0]}" = '{"error":"message request pending"}'
check "\"Spam\" is no reason (${replies[1]})" test "${replies[1]}" = '{"error":"unknown report reason"}'
check "alice cannot report herself (${replies[2]})" test "${replies[2]}" = '{"error":"cannot report yourself"}'
check "no DM and no report were recorded" \
  test "$(world -c '[(.dm_channels | length), (.reports | length)]')" = '[0,0]'

# Nor can she invite him into her group while the block stands, named by his address.
new_group_with_channel "$alice_data" "$alice"
reply=$(batch_as "$alice_data" "$alice" \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"Bob@Example.test\"}")
check "alice's invite to bob is refused the same way ($reply)" test "$reply" = '{"error":"message request pending"}'
check "and no invite was recorded" test "$(world '.invite_records | length')" = 0

# carol reports alice twice within the minute, blocking her too.
mapfile -t replies < <(batch_as "$work/carol" "$carol" \
  "report_user {\"reportedId\":\"$alice\",\"reason\":\"harassment\",\"alsoBlock\":true}" \
  "report_user {\"reportedId\":\"$alice\",\"reason\":\"harassment\",\"alsoBlock\":true}")
check "both reports answer null (${replies[*]})" test "${replies[*]}" = '{"ok":null} {"ok":null}'
check "the service holds one report" test "$(world '.reports | length')" = 1
check "and carol's block" test "$(world -r --arg c "$carol" '[.blocks[] | select(.blocker_id == $c) | .blocked_id] | join(",")')" = "$alice"

# A restart keeps the blocks; unblocking lets the DM through.
stop_testbed
start_testbed
mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "list_blocked_users {\"userId\":\"$bob\"}" \
  "unblock_user {\"blockerId\":\"$bob\",\"blockedId\":\"$alice\"}" \
  "list_blocked_users {\"userId\":\"$bob\"}")
check "bob's block outlived the restart (${replies[0]})" test "$(jq -r '[.ok[].user_id] | join(",")' <<<"${replies[0]}")" = "$alice"
check "unblocking answers null" test "${replies[1]}" = '{"ok":null}'
check "bob's list is empty" test "${replies[2]}" = '{"ok":[]}'
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
check "now alice's DM to bob is made (${replies[0]})" grep -q '"ok"' <<<"${replies[0]}"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
