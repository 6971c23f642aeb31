#!/usr/bin/env bash
# Invites, invite links and join requests through the headless runner against a started
# testbed. alice invites bob by handle (a second invite is refused), bob lists and accepts,
# his welcome poll brings the group's MLS group and the message he sends reaches the
# channel's log; the inbox notice is kept on bob's inbox room. dave asks to join twice, alice
# approves in the background, and his welcome poll brings the group. alice's one-use link:
# a 60-character token whose secret the create body never holds; carol redeems the whole
# address, erin is refused, and with the attempt limit at 5 her sixth bad token is told to
# wait. After a restart the testbed still knows the link and the request.
# Usage: invoke_invites_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_with_alice_group
bob_data=$work/bob
carol_data=$work/carol
dave_data=$work/dave
bob=$(enrol bob@example.test "$bob_data")
carol=$(enrol carol@example.test "$carol_data")
dave=$(enrol dave@example.test "$dave_data")
erin_data=$work/erin
erin=$(enrol erin@example.test "$erin_data")
control /_test/ds/invite-link-limit -H 'content-type: application/json' --data-binary '{"limit":5}' >/dev/null
# The acknowledged flags of <user>'s welcomes in the group, put through the jq filter <test>.
welcome_flags() {
  world -r --arg g "$group" --arg u "$1" \
    "[.conversations[] | select(.id == \$g) | .welcomes[] | select(.user_id == \$u) | .acknowledged] | $2"
}
# Every welcome of <user> in the group was fetched and acknowledged (and one exists).
welcomed() { test "$(welcome_flags "$1" '(length > 0 and all)')" = true; }
# <user> has welcomes in the group and none was taken yet.
held() { test "$(welcome_flags "$1" '(length > 0 and (map(not) | all))')" = true; }

# ---- invites ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"bob\"}" \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"bob\"}" \
  "list_group_invites {\"groupId\":\"$group\",\"userId\":\"$alice\"}")
check "the invite answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "a second invite is refused (${replies[1]})" \
  test "${replies[1]}" = '{"error":"a pending invite already exists for this user"}'
check "the group lists bob's invite" \
  test "$(jq -r '[.ok[] | .invitee_username] | join(",")' <<<"${replies[2]}")" = bob
check "bob's inbox room holds the invite notice" \
  test "$(control "/_test/ds/room-events?room=inbox-$bob" | jq -c '[.events[] | select(.kind == "invite") | [.group_id, .inviter_username, .group_name]]')" \
  = "[[\"$group\",\"alice\",\"Crew\"]]"

mapfile -t replies < <(batch_as "$bob_data" "$bob" "poll_mls_welcomes {\"userId\":\"$bob\"}" \
  "get_pending_invites {\"userId\":\"$bob\"}")
invite=$(jq -r '.ok[0].id' <<<"${replies[1]}")
check "bob's pending invites name the group (${replies[1]})" \
  test "$(jq -r '[.ok[] | .group_id] | join(",")' <<<"${replies[1]}")" = "$group"
check "alice's reconcile made bob's welcome, held until he accepts" held "$bob"
mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$bob\"}" \
  "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$bob\",\"content\":\"hello from bob\",\"attachments\":[]}" \
  "flush_outbox {}" \
  "get_pending_invites {\"userId\":\"$bob\"}")
check "bob accepts, twice alike (${replies[0]} ${replies[1]})" test "${replies[0]}${replies[1]}" = '{"ok":null}{"ok":null}'
check "bob's welcome poll answers null (${replies[2]})" test "${replies[2]}" = '{"ok":null}'
check "bob's device took the group's welcome" welcomed "$bob"
check "bob's message to the group is sent (${replies[3]})" grep -q '"ok"' <<<"${replies[3]}"
check "nothing is pending for bob any more (${replies[5]})" test "${replies[5]}" = '{"ok":[]}'
check "bob's sealed message reached the channel's log" \
  test "$(control "/_test/ds/envelopes?conversation_id=$channel" | jq '.envelopes | length')" = 1
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "ingest_channel_envelopes {\"userId\":\"$alice\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\"}")
check "and opens on alice's device (${replies[1]})" \
  test "$(jq -r '[.ok.messages[].content] | join(",")' <<<"${replies[1]}")" = "hello from bob"

# ---- join requests ----
mapfile -t replies < <(batch_as "$dave_data" "$dave" \
  "request_group_access {\"groupId\":\"$group\",\"requesterId\":\"$dave\"}" \
  "request_group_access {\"groupId\":\"$group\",\"requesterId\":\"$dave\"}" \
  "get_my_join_request {\"groupId\":\"$group\",\"requesterId\":\"$dave\"}")
check "dave asks (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "his second ask is refused (${replies[1]})" \
  test "${replies[1]}" = '{"error":"you already have a pending request for this group"}'
check "he sees his pending request" test "$(jq -r .ok.status <<<"${replies[2]}")" = pending
request=$(jq -r .ok.id <<<"${replies[2]}")

open_batch "$alice_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
listed=$(say "get_group_join_requests {\"groupId\":\"$group\",\"requesterId\":\"$alice\"}")
approved=$(say "approve_join_request {\"requestId\":\"$request\",\"approverId\":\"$alice\"}")
dave_in_the_tree() { grep -rqs "added to the tree by" "$alice_data"; }
within 120 dave_in_the_tree
close_batch
check "alice lists dave's request" test "$(jq -r '[.ok[] | .requester_id] | join(",")' <<<"$listed")" = "$dave"
check "the approval answers null ($approved)" test "$approved" = '{"ok":null}'
check "alice's log says dave was added to the tree" grep -rqs "approve_join_request for $group: added to the tree by" "$alice_data"
check "dave's inbox room holds the approval" \
  test "$(control "/_test/ds/room-events?room=inbox-$dave" | jq -r '[.events[] | .kind] | join(",")')" = approval
mapfile -t replies < <(batch_as "$dave_data" "$dave" "poll_mls_welcomes {\"userId\":\"$dave\"}")
check "dave's welcome poll brings the group (${replies[0]})" welcomed "$dave"

# ---- invite links ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "create_group_invite_link {\"groupId\":\"$group\",\"creatorId\":\"$alice\",\"expiresInHours\":null,\"maxUses\":1}")
token=$(jq -r .ok.token <<<"${replies[0]}")
url=$(jq -r .ok.url <<<"${replies[0]}")
check "the token has 60 characters with \".\" at 17 ($token)" test "${#token}:${token:16:1}" = "60:."
check "the address ends in /invite/ and the token" test "${url%/invite/*}/invite/$token" = "$url"
create_body=$(jq -r 'select(.path == "/v1/invite-links/create") | .body' "$work/testbed/requests.jsonl")
secret=${token:17}
check "the create body holds no part of the secret" \
  test "$(grep -c -e "${secret:0:12}" -e "${secret:12:12}" -e "${secret:24:12}" -e "${secret:31}" <<<"$create_body")" = 0
check "the token is in no log" test "$(grep -rl -- "$secret" "$alice_data" "$work/testbed" 2>/dev/null | grep -v requests.jsonl | wc -l)" = 0

mapfile -t replies < <(batch_as "$carol_data" "$carol" \
  "preview_group_invite_link {\"token\":\"$url?x#y\",\"userId\":\"$carol\"}" \
  "redeem_group_invite_link {\"token\":\"$url?x#y\",\"userId\":\"$carol\"}")
check "carol's preview names the group (${replies[0]})" test "${replies[0]}" = '{"ok":{"group_name":"Crew"}}'
check "carol redeems the whole address (${replies[1]})" \
  test "${replies[1]}" = "{\"ok\":{\"group_id\":\"$group\",\"group_name\":\"Crew\"}}"
bad_lines=()
for n in 1 2 3 4 5 6; do bad_lines+=("redeem_group_invite_link {\"token\":\"${token:0:16}.wrong$n\",\"userId\":\"$erin\"}"); done
mapfile -t replies < <(batch_as "$erin_data" "$erin" \
  "redeem_group_invite_link {\"token\":\"$token\",\"userId\":\"$erin\"}" "${bad_lines[@]}")
check "the spent link is not valid for erin (${replies[0]})" \
  test "${replies[0]}" = '{"error":"this invite link is not valid"}'
check "five bad tokens are not valid" \
  test "$(printf '%s\n' "${replies[@]:1:5}" | grep -c 'this invite link is not valid')" = 5
check "the sixth is told to wait (${replies[6]})" \
  test "${replies[6]}" = '{"error":"too many attempts — wait a few minutes and try again"}'
check "the link counted one use" \
  test "$(world -r '[.invite_link_records[] | .uses] | join(",")')" = 1

# ---- an ingest takes the welcome an accepted invite left waiting ----
# gus's device holds its key packages, as an unlocked app publishes them; alice's invite
# claims one, so his first ingest owes a welcome poll. In a later process (no session
# recorded, as after a restart and an unlock) that poll still runs: the welcome joins him
# and alice's message sent after the invite opens in the same ingest.
gus_data=$work/gus
gus=$(enrol gus@example.test "$gus_data")
batch_as "$gus_data" "$gus" "poll_mls_welcomes {\"userId\":\"$gus\"}" >/dev/null
batch_as "$alice_data" "$alice" \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"gus\"}" >/dev/null
gus_invite=$(batch_as "$gus_data" "$gus" "get_pending_invites {\"userId\":\"$gus\"}" | jq -r '.ok[0].id')
batch_as "$gus_data" "$gus" "accept_group_invite {\"inviteId\":\"$gus_invite\",\"userId\":\"$gus\"}" >/dev/null
batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"welcome, gus\",\"attachments\":[]}" \
  "flush_outbox {}" >/dev/null
mapfile -t replies < <(batch_as "$gus_data" "$gus" \
  "ingest_channel_envelopes {\"userId\":\"$gus\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\"}")
check "gus's ingest brings alice's message (${replies[0]:0:120})" \
  test "$(jq '.ok | length' <<<"${replies[0]}")" = 1
check "and it reads in the channel (${replies[1]:0:120})" \
  test "$(jq -r '[.ok.messages[].content] | join(",")' <<<"${replies[1]}")" = "welcome, gus"
check "no ingest was left waiting for a welcome" \
  test "$(grep -rh 'still asks this device to take a welcome' "$gus_data" | wc -l)" = 0

# ---- the testbed keeps it all across a restart ----
stop_testbed
start_testbed
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "list_group_invite_links {\"groupId\":\"$group\",\"userId\":\"$alice\"}" \
  "get_group_join_requests {\"groupId\":\"$group\",\"requesterId\":\"$alice\"}")
check "after a restart the link lists spent (${replies[0]})" \
  test "$(jq -c '[.ok[] | [.uses, .max_uses, .is_live]]' <<<"${replies[0]}")" = '[[1,1,false]]'
check "after a restart dave's request reads approved (${replies[1]})" \
  test "$(jq -r '[.ok[] | .status] | join(",")' <<<"${replies[1]}")" = approved

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  exit 1
fi
echo "all checks passed"
