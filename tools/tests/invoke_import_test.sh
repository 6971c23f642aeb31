#!/usr/bin/env bash
# Importing a chat export through the headless runner against a started testbed. alice signs
# in; a Telegram forum export (a general chat and two topics) is written by a script. The
# preview refuses a path no dialog picked, and with the folder granted answers the plan, its
# totals and notes and the invite sheet. The apply builds a new group with exactly the export's
# channels, whose MLS group stands at epoch 0 with its group info published; a second apply
# into it creates nothing. An apply killed right after the category step leaves a group that
# the preview offers as the single candidate, and applying into it finishes the channels, each
# of them once. A Slack export naming bob's address, applied with invitations by e-mail, gives
# bob the invitation.
# Usage: invoke_import_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/telegram_forum_export.sh"

start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")

# One batch of alice's with the picked <folder> granted; prints the replies after the unlock.
alice_picks() {  # alice_picks <folder> <line>...
  local folder=$1; shift
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$folder" 2>>"$batch_err" | tail -n +3
}
preview_line() { echo "import_preview {\"source\":\"telegram\",\"path\":\"$1\",\"userId\":\"$alice\",\"includeArchived\":false${2:+,\"target\":\"$2\"}}"; }
apply_line() { echo "import_apply {\"source\":\"telegram\",\"path\":\"$1\",\"userId\":\"$alice\"${2:+,\"target\":\"$2\"}}"; }
world_channels() {  # world_channels <group id>: the group's channel names, sorted, as one line
  control /_test/ds/world | jq -c --arg g "$1" '[.groups[] | select(.group.id == $g) | .channels[].name] | sort'
}

forum=$work/forum
write_forum "$forum" "Forum Crew"

# ---- preview ----
refused=$(batch_as "$alice_data" "$alice" "$(preview_line "$forum")")
check "a preview of a path no dialog picked is refused (${refused:0:160})" \
  test "$(jq -r .error <<<"$refused")" = "import_preview: that location was not chosen in a file dialog on this device"
preview=$(alice_picks "$forum" "$(preview_line "$forum")")
check "the preview plans the general chat and both topics (${preview:0:300})" \
  test "$(jq -c '[.ok.plan.channels[].name] | sort' <<<"$preview")" = '["Announcements","Random","general"]'
check "its totals count the five ordinary messages" test "$(jq '.ok.plan.totals.messages' <<<"$preview")" = 5
check "its notes say the history can be imported" \
  jq -e '.ok.plan.notes | any(.kind == "history_importable" and .messages == 5)' <<<"$preview"
check "the invite sheet starts with its header" \
  jq -e '.ok.invite_sheet | startswith("username,display_name,email,venlox_role,telegram_roles,channels,messages\n")' <<<"$preview"
check "no group is a candidate yet" test "$(jq -c '[.ok.target, .ok.candidates]' <<<"$preview")" = '[null,[]]'

# ---- apply into a new group, then again ----
applied=$(alice_picks "$forum" "$(apply_line "$forum" new)")
group=$(jq -r .ok.group_id <<<"$applied")
check "the apply creates the group with three channels (${applied:0:300})" \
  test "$(jq -c '.ok | [.created_group, .channels_created, .categories_created, (.failures | length), (.invite_link != null)]' <<<"$applied")" = '[true,3,0,0,true]'
check "the testbed holds exactly the export's channels, no default ones ($(world_channels "$group"))" \
  test "$(world_channels "$group")" = '["Announcements","Random","general"]'
group_info() {
  control /_test/ds/world |
    jq -c --arg g "$group" '[.conversations[] | select(.id == $g) | .generations[-1].group_info | (.epoch, (.group_info != null))]'
}
check "alice's MLS group for it stands at epoch 0 with its group info published ($(group_info))" test "$(group_info)" = '[0,true]'
again=$(alice_picks "$forum" "$(preview_line "$forum")" "$(apply_line "$forum" "$group")")
mapfile -t replies <<<"$again"
check "the preview now targets the group it made (${replies[0]:0:200})" \
  test "$(jq -r '.ok.target.group_id' <<<"${replies[0]}")" = "$group"
check "a second apply into it creates nothing (${replies[1]:0:300})" \
  test "$(jq -c '.ok | [.created_group, .channels_created, .channels_existing, .channels_moved, .invite_link_existing, .invite_link]' <<<"${replies[1]}")" = '[false,0,3,0,true,null]'
check "and the testbed still holds each channel once" test "$(world_channels "$group")" = '["Announcements","Random","general"]'

# ---- killed after the category step ----
killed=$work/killed
write_forum "$killed" "Killed Crew"
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(apply_line "$killed" new)" |
  VENLOX_CRASH_AT=import_apply:after_categories VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$killed" \
    >"$work/killed.out" 2>>"$batch_err"
status=$?
check "the apply dies at the crash point (status $status)" test "$status" = 86
offered=$(alice_picks "$killed" "$(preview_line "$killed")")
left=$(jq -r '.ok.candidates[0].group_id' <<<"$offered")
check "the preview offers the group the killed apply made as the single candidate (${offered:0:200})" \
  test "$(jq -c '[(.ok.candidates | length), .ok.target.name, .ok.target.group_id == .ok.candidates[0].group_id]' <<<"$offered")" = '[1,"Killed Crew",true]'
check "the killed apply made no channel ($(world_channels "$left"))" test "$(world_channels "$left")" = '[]'
finished=$(alice_picks "$killed" "$(apply_line "$killed" "$left")")
check "applying into it creates the channels (${finished:0:300})" \
  test "$(jq -c '.ok | [.created_group, .channels_created, (.failures | length)]' <<<"$finished")" = '[false,3,0]'
check "and the testbed holds each of them once" test "$(world_channels "$left")" = '["Announcements","Random","general"]'

# ---- a Slack export naming bob's address ----
slack=$work/slack
mkdir -p "$slack/general"
python3 - "$slack" <<'PY'
import json, sys, os
root = sys.argv[1]
json.dump([{"id": "C1", "name": "general", "created": 1700000000, "creator": "U1", "is_archived": False,
            "is_general": True, "members": ["U1", "U2"], "topic": {"value": ""}, "purpose": {"value": ""}}],
          open(os.path.join(root, "channels.json"), "w"))
json.dump([{"id": "U1", "name": "ann", "real_name": "Ann", "profile": {"email": "ann@example.test", "display_name": "Ann"}},
           {"id": "U2", "name": "bobby", "real_name": "Bob", "profile": {"email": "bob@example.test", "display_name": "Bob"}}],
          open(os.path.join(root, "users.json"), "w"))
json.dump([{"type": "message", "user": "U1", "text": "hi", "ts": "1700000001.000100"},
           {"type": "message", "user": "U2", "text": "hello", "ts": "1700000002.000200"}],
          open(os.path.join(root, "general", "2023-11-14.json"), "w"))
PY
invited=$(alice_picks "$slack" "import_apply {\"source\":{\"slack\":null},\"path\":\"$slack\",\"userId\":\"$alice\",\"target\":\"new\",\"options\":{\"invite_by_email\":true}}")
check "the Slack apply invites bob by his address (${invited:0:400})" \
  jq -e '.ok.email_invites | any(.email == "bob@example.test" and .outcome == "invited")' <<<"$invited"
slack_group=$(jq -r .ok.group_id <<<"$invited")
pending=$(batch_as "$bob_data" "$bob" "get_pending_invites {\"userId\":\"$bob\"}")
check "bob has the invitation into the imported group (${pending:0:200})" \
  jq -e --arg g "$slack_group" '.ok | any(.group_id == $g)' <<<"$pending"

exit $(( failures > 0 ))
