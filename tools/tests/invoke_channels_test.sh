#!/usr/bin/env bash
# Channels, categories, mutes and aliases through the headless runner against a started
# testbed: alice makes a group, moves its default channel into a new category (the listing
# follows, and loses the category when it is deleted), renames the channel, mutes it, and
# sets and lists an alias; an alias with nothing to change is refused before any request.
# Usage: invoke_channels_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_alice_group

mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_channel_category {\"groupId\":\"$group\",\"name\":\"  Talk  \",\"requesterId\":\"$alice\"}")
category=$(jq -r .ok.id <<<"${replies[0]}")
check "create_channel_category answers the trimmed name (${replies[0]})" \
  test "$(jq -c '.ok | [keys_unsorted, .group_id == "'"$group"'", .name]' <<<"${replies[0]}")" = '[["id","group_id","name"],true,"Talk"]'

listing() { jq -c --arg g "$group" '[.ok[] | select(.id == $g) | .channels[] | [.name, .category_id]]' <<<"$1"; }
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "move_channel {\"groupId\":\"$group\",\"channelId\":\"$channel\",\"categoryId\":\"$category\",\"position\":0,\"requesterId\":\"$alice\"}" \
  "list_user_groups_with_channels {\"userId\":\"$alice\"}" \
  "update_channel {\"channelId\":\"$channel\",\"requesterId\":\"$alice\",\"name\":\"lobby\"}" \
  "delete_channel_category {\"groupId\":\"$group\",\"categoryId\":\"$category\",\"requesterId\":\"$alice\"}" \
  "list_user_groups_with_channels {\"userId\":\"$alice\"}")
check "move_channel answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "the listing shows the channel in the category (${replies[1]})" \
  test "$(listing "${replies[1]}")" = "[[\"General\",\"$category\"]]"
check "update_channel answers the renamed channel without a category (${replies[2]})" \
  test "$(jq -c '.ok | [.name, .category_id]' <<<"${replies[2]}")" = '["lobby",null]'
check "after the category is deleted the channel has none (${replies[4]})" \
  test "$(listing "${replies[4]}")" = '[["lobby",null]]'

mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "set_channel_muted {\"userId\":\"$alice\",\"channelId\":\"$channel\",\"muted\":true}" \
  "list_muted_channels {\"userId\":\"$alice\"}" \
  "set_group_alias {\"userId\":\"$alice\"}" \
  "set_group_alias {\"userId\":\"$alice\",\"groupId\":\"$group\",\"displayName\":\"Cap\"}" \
  "list_group_aliases {\"groupId\":\"$group\",\"requesterId\":\"$alice\"}")
check "the muted channel is listed (${replies[1]})" test "${replies[1]}" = "{\"ok\":[\"$channel\"]}"
check "an alias with only userId is refused (${replies[2]})" \
  test "${replies[2]}" = '{"error":"core_error:nothing_to_change: nothing to change"}'
check "the set alias is listed (${replies[4]})" \
  test "${replies[4]}" = "{\"ok\":[{\"group_id\":\"$group\",\"user_id\":\"$alice\",\"display_name\":\"Cap\",\"avatar_url\":null}]}"
check "exactly one alias request reached the service" test "$(posts_to /v1/group-aliases/set)" = 1

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
