#!/usr/bin/env bash
# No message is lost when a group moves on, driven as the interface drives it. In a group of
# alice, bob and carol, bob sends five messages; before alice has read them a fourth member
# (dave) is added and alice merges that commit, and carol sends before she has read them
# (her pre-seal catch-up merges the commit first). Then alice's and carol's reads each show
# bob's five opened, none undecryptable, and carol's message reaches alice, bob and dave.
# Three variants: dave added by alice, dave added by carol, and bob removed right after
# sending instead of dave being added.
# Usage: invoke_group_moves_on_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
carol_data=$work/carol
dave_data=$work/dave
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
carol=$(enrol carol@example.test "$carol_data")
dave=$(enrol dave@example.test "$dave_data")

data_of() { case $1 in "$alice") echo "$alice_data" ;; "$bob") echo "$bob_data" ;; "$carol") echo "$carol_data" ;; *) echo "$dave_data" ;; esac; }
as() { local user=$1; shift; batch_as "$(data_of "$user")" "$user" "$@"; }

# <inviter> invites <invitee> into $group, the invitee accepts, the inviter's pending
# commits run (its reconcile adds the invitee's device and merges that commit) and the
# invitee takes its Welcome.
invite_in() {
  local inviter=$1 invitee=$2 invite
  as "$inviter" "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$inviter\",\"inviteeIdentifier\":\"$invitee\"}" >/dev/null
  invite=$(as "$invitee" "get_pending_invites {\"userId\":\"$invitee\"}" | jq -r --arg g "$group" '[.ok[] | select(.group_id == $g)][0].id')
  as "$invitee" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$invitee\"}" >/dev/null
  as "$inviter" "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$inviter\"}" >/dev/null
  as "$invitee" "poll_mls_welcomes {\"userId\":\"$invitee\"}" >/dev/null
}
send_as() {  # send_as <user> <text>: the send's answer
  as "$1" "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$1\",\"content\":\"$2\",\"attachments\":[]}"
}
# <user> ingests the channel and reads it back; prints one "<content>|<undecryptable>" line
# per message, oldest first.
read_as() {
  local user=$1
  as "$user" "ingest_channel_envelopes {\"userId\":\"$user\",\"channelId\":\"$channel\"}" \
    "read_channel_messages {\"channelId\":\"$channel\",\"limit\":200,\"cursor\":null}" |
    tail -n 1 | jq -r '.ok.messages | reverse | .[] | "\(.content)|\(.undecryptable)"'
}

# $1: the variant's name. Sets $group and $channel; bob and carol are in.
fresh_group() {
  mapfile -t replies < <(as "$alice" \
    "create_group {\"name\":\"$1\",\"ownerId\":\"$alice\",\"createDefaultTextChannel\":true}" \
    "list_user_groups_with_channels {\"userId\":\"$alice\"}")
  group=$(jq -r .ok.id <<<"${replies[0]}")
  channel=$(jq -r --arg g "$group" '.ok[] | select(.id == $g) | .channels[0].id' <<<"${replies[1]}")
  invite_in "$alice" "$bob"
  invite_in "$alice" "$carol"
}

bob_sends_five() {
  local i sent=0
  for i in 1 2 3 4 5; do
    grep -q '"ok":{"id"' <<<"$(send_as "$bob" "$1 bob $i")" && sent=$((sent + 1))
  done
  check "$1: bob's five messages are sent" test "$sent" = 5
}

# The checks every variant ends with: <variant> <readers of carol's message...>
expect_nothing_lost() {
  local variant=$1 reader lines; shift
  for reader in "$alice" "$carol"; do
    lines=$(read_as "$reader")
    check "$variant: $(name_of "$reader") reads bob's five, opened ($(grep -c "^$variant bob" <<<"$lines") read)" \
      test "$(grep -c "^$variant bob [1-5]|false$" <<<"$lines")" = 5
    check "$variant: $(name_of "$reader") has nothing undecryptable" test "$(grep -c '|true$' <<<"$lines")" = 0
  done
  for reader in "$@"; do
    lines=$(read_as "$reader")
    check "$variant: carol's message reaches $(name_of "$reader")" grep -qx "$variant carol|false" <<<"$lines"
    check "$variant: $(name_of "$reader") has nothing undecryptable" test "$(grep -c '|true$' <<<"$lines")" = 0
  done
}
name_of() { case $1 in "$alice") echo alice ;; "$bob") echo bob ;; "$carol") echo carol ;; *) echo dave ;; esac; }

# 1. alice adds dave and merges before she ingests; carol sends before she ingests.
fresh_group "added-by-alice"
bob_sends_five "added-by-alice"
invite_in "$alice" "$dave"
check "added-by-alice: carol's send goes out" grep -q '"ok":{"id"' <<<"$(send_as "$carol" "added-by-alice carol")"
expect_nothing_lost "added-by-alice" "$alice" "$bob" "$dave"

# 2. The same with dave added by carol.
fresh_group "added-by-carol"
bob_sends_five "added-by-carol"
invite_in "$carol" "$dave"
check "added-by-carol: carol's send goes out" grep -q '"ok":{"id"' <<<"$(send_as "$carol" "added-by-carol carol")"
expect_nothing_lost "added-by-carol" "$alice" "$bob" "$dave"

# 3. bob is removed right after sending; alice merges the removal before she ingests.
fresh_group "bob-removed"
bob_sends_five "bob-removed"
check "bob-removed: alice removes bob" test "$(as "$alice" \
  "remove_member_from_group {\"groupId\":\"$group\",\"userId\":\"$bob\",\"requesterId\":\"$alice\"}")" = '{"ok":null}'
check "bob-removed: carol's send goes out" grep -q '"ok":{"id"' <<<"$(send_as "$carol" "bob-removed carol")"
expect_nothing_lost "bob-removed" "$alice"
check "bob-removed: bob no longer reads the group" \
  test "$(as "$bob" "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" | jq -c '.ok')" = '[]'

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  for who in alice bob carol dave; do
    echo "--- $who's log"; tail -40 "$work/$who"/servers/*/logs/*.log 2>/dev/null || ls -R "$work/$who" | head -20
  done
  exit 1
fi
echo "all checks passed"
