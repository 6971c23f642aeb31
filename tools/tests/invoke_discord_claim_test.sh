#!/usr/bin/env bash
# Discord claims through the headless runner, with the stand-in relay signing "dev-1"
# attestations (the testbed is not the default deployment): dave created the group and made
# alice an admin; bob and carol are members. bob's begin answers the relay's start address,
# the browser (curl following the redirects) ends on the "Back to Venlox" page and bob's wait
# answers his accepted claim, and claiming again answers that claim and posts nothing; alice
# lists it once she took in the channel; carol claiming the
# same account is refused and posts nothing; a withdrawal into a direct message is refused
# before anything is sealed; bob's unclaim empties the list; carol's claim is then accepted,
# alice's revoke withdraws it until dave demotes her; a refused sign-in is cancelled; bob's
# process killed with -9 while its listener waits forgets the claim (the browser then ends on a
# refused port), and a new one succeeds.
# Usage: invoke_discord_claim_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_testbed
start_discord_relay
dave_data=$work/dave
dave=$(enrol dave@example.test "$dave_data")
new_group_with_channel "$dave_data" "$dave"
check "dave has a group with its default channel ($channel)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"
join_by_invite() {  # join_by_invite <data> <user>: dave's invite accepted, the commit and the welcome taken in
  local invite
  batch_as "$dave_data" "$dave" \
    "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$dave\",\"inviteeIdentifier\":\"$2\"}" >/dev/null
  invite=$(batch_as "$1" "$2" "get_pending_invites {\"userId\":\"$2\"}" | jq -r '.ok[0].id')
  batch_as "$1" "$2" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$2\"}" >/dev/null
  batch_as "$dave_data" "$dave" "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$dave\"}" >/dev/null
  batch_as "$1" "$2" "poll_mls_welcomes {\"userId\":\"$2\"}" >/dev/null
}
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
for who in alice bob carol; do
  data_var=${who}_data
  join_by_invite "${!data_var}" "${!who}"
done
role() { batch_as "$dave_data" "$dave" \
  "set_member_role {\"groupId\":\"$group\",\"userId\":\"$alice\",\"role\":\"$1\",\"requesterId\":\"$dave\"}"; }
reply=$(role admin)
check "dave makes alice an admin (${reply:0:200})" grep -q '"ok"' <<<"$reply"
check "alice, bob and carol are members" test "$(world -c --arg g "$group" \
  '[.groups[] | select(.group.id == $g) | .members[].user_id] | length')" = 4

claim_as() { discord_control /_test/discord/claim-as -H 'content-type: application/json' \
  --data-binary "{\"discord_user_id\":\"$1\"}" >/dev/null; }
claim_fail() { discord_control /_test/discord/claim-fail -H 'content-type: application/json' \
  --data-binary "{\"error\":\"$1\"}" >/dev/null; }
answered_null() { test "$(jq -c 'has("ok") and .ok == null' <<<"$1")" = true; }
not_answering() { ! curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$1/discord-claim"; }
log_length() { control "/_test/ds/envelopes?conversation_id=$1" | jq '.envelopes | length'; }
ingest() { batch_as "$1" "$2" "ingest_channel_envelopes {\"userId\":\"$2\",\"channelId\":\"$channel\"}" >/dev/null; }
claims() { batch_as "$1" "$2" "discord_claims {\"groupId\":\"$group\"}" | tail -n 1; }
withdraw() { batch_as "$1" "$2" \
  "discord_claim_withdraw {\"groupId\":\"$group\",\"conversationId\":\"$3\",\"claimId\":\"$4\"}" | tail -n 1; }
# claim <data> <user>: begin in the channel, the wait sent, the browser following the start
# address, the wait's answer; sets $start, $page and $waited. Runs in this shell (a batch of
# its own stays open across the three steps).
claim() {
  open_unlocked_batch "$1" "$2"
  start=$(say "discord_claim_begin {\"groupId\":\"$group\",\"conversationId\":\"$channel\"}")
  local nonce url
  nonce=$(jq -r .ok.nonce <<<"$start")
  url=$(jq -r .ok.url <<<"$start")
  echo "discord_claim_wait {\"nonce\":\"$nonce\"}" >&"${BATCH[1]}"
  page=$(curl -sSL --max-time 30 --cacert "$work/testbed/cert.pem" "$url")
  IFS= read -r -t 60 waited <&"${BATCH[0]}" || waited='{"error":"no answer"}'
  close_batch
}

# ---- bob claims 4242 ----
claim_as 4242
before=$(log_length "$channel")
claim "$bob_data" "$bob"
check "bob's begin answers a nonce and a url on the relay (${start:0:300})" \
  grep -Eq "^$VENLOX_DISCORD_RELAY_URL/claim/start\\?n=[A-Za-z0-9_-]{43}&ret=[0-9]+\$" <<<"$(jq -r .ok.url <<<"$start")"
check "the url's nonce is the answered one" \
  test "$(jq -r '.ok.url | capture("n=(?<n>[^&]*)").n' <<<"$start")" = "$(jq -r .ok.nonce <<<"$start")"
check "the browser ends on the page that says \"Back to Venlox\"" grep -q 'Back to Venlox' <<<"$page"
check "bob's wait answers his accepted claim of 4242 (${waited:0:300})" \
  test "$(jq -c '.ok | [.discordUserId, .userId, .accepted, (.claimId | length > 0), (.claimedAt > 0)]' <<<"$waited")" \
  = "[\"4242\",\"$bob\",true,true,true]"
bobs_claim=$(jq -r .ok.claimId <<<"$waited")
check "the claim record went into the channel" test "$(log_length "$channel")" = $((before + 1))
check "the listener answers nothing once it handed the outcome over" \
  not_answering "$(jq -r '.ok.url | capture("ret=(?<p>[0-9]+)").p' <<<"$start")"
before=$(log_length "$channel")
claim "$bob_data" "$bob"
check "bob claiming 4242 again answers the claim he holds (${waited:0:300})" \
  test "$(jq -c '.ok | [.claimId, .discordUserId, .userId, .accepted]' <<<"$waited")" \
  = "[\"$bobs_claim\",\"4242\",\"$bob\",true]"
check "and posts nothing" test "$(log_length "$channel")" = "$before"

ingest "$alice_data" "$alice"
check "after taking in the channel alice lists bob's claim" \
  test "$(claims "$alice_data" "$alice" | jq -c '[.ok[] | [.claimId, .discordUserId, .userId, .accepted]]')" \
  = "[[\"$bobs_claim\",\"4242\",\"$bob\",true]]"

# ---- carol may not claim bob's account ----
ingest "$carol_data" "$carol"
before=$(log_length "$channel")
claim "$carol_data" "$carol"
check "carol claiming 4242 gets discord_claim_taken (${waited:0:300})" \
  grep -q '^core_error:discord_claim_taken: ' <<<"$(jq -r .error <<<"$waited")"
check "and nothing was posted" test "$(log_length "$channel")" = "$before"

# ---- a withdrawal into a direct message ----
dm=$(batch_as "$bob_data" "$bob" "create_dm_channel {\"creatorId\":\"$bob\",\"memberIds\":[\"$alice\"]}" | jq -r .ok.id)
check "bob has a direct message with alice ($dm)" test -n "$dm" -a "$dm" != null
dm_before=$(log_length "$dm")
reply=$(withdraw "$bob_data" "$bob" "$dm" "$bobs_claim")
check "bob's withdrawal into the direct message answers channel_gone (${reply:0:200})" \
  test "$(jq -r .error <<<"$reply")" = "core_error:channel_gone: channel not found"
check "and the direct message's envelope log is unchanged" test "$(log_length "$dm")" = "$dm_before"
check "bob's claim is still listed" test "$(claims "$bob_data" "$bob" | jq -c '[.ok[].claimId]')" = "[\"$bobs_claim\"]"

# ---- bob's unclaim ----
reply=$(withdraw "$bob_data" "$bob" "$channel" "$bobs_claim")
check "bob's withdrawal answers null (${reply:0:200})" answered_null "$reply"
check "and his list is []" test "$(claims "$bob_data" "$bob" | jq -c .ok)" = "[]"
reply=$(withdraw "$bob_data" "$bob" "$channel" "$bobs_claim")
check "withdrawing it again fails with discord_claim_failed (${reply:0:200})" \
  grep -q '^core_error:discord_claim_failed: ' <<<"$(jq -r .error <<<"$reply")"

# ---- carol's claim, alice's revoke, alice's demotion ----
ingest "$carol_data" "$carol"
claim "$carol_data" "$carol"
check "carol's claim of 4242 is now accepted (${waited:0:300})" \
  test "$(jq -c '.ok | [.discordUserId, .userId, .accepted]' <<<"$waited")" = "[\"4242\",\"$carol\",true]"
carols_claim=$(jq -r .ok.claimId <<<"$waited")
ingest "$alice_data" "$alice"
check "alice lists carol's claim alone" \
  test "$(claims "$alice_data" "$alice" | jq -c '[.ok[].claimId]')" = "[\"$carols_claim\"]"
ingest "$bob_data" "$bob"
reply=$(withdraw "$bob_data" "$bob" "$channel" "$carols_claim")
check "bob, no admin, may not withdraw carol's claim (${reply:0:200})" \
  test "$(jq -r .error <<<"$reply")" = "core_error:group_admin_only: only group admins can revoke someone else's Discord claim"
before=$(log_length "$channel")
reply=$(withdraw "$alice_data" "$alice" "$channel" "$carols_claim")
check "alice's withdrawal of carol's claim answers null (${reply:0:200})" answered_null "$reply"
check "it posted one record" test "$(log_length "$channel")" = $((before + 1))
check "and alice's list is []" test "$(claims "$alice_data" "$alice" | jq -c .ok)" = "[]"
ingest "$carol_data" "$carol"
check "carol, having taken it in, lists [] too" test "$(claims "$carol_data" "$carol" | jq -c .ok)" = "[]"
reply=$(role member)
check "dave demotes alice (${reply:0:200})" grep -q '"ok"' <<<"$reply"
check "now alice's revoke no longer counts: carol's claim is listed again" \
  test "$(claims "$alice_data" "$alice" | jq -c '[.ok[] | [.claimId, .accepted]]')" = "[[\"$carols_claim\",true]]"

# ---- a refused sign-in ----
claim_fail access_denied
before=$(log_length "$channel")
claim "$bob_data" "$bob"
check "the browser still ends on the page" grep -q 'Back to Venlox' <<<"$page"
check "claim-fail access_denied gives discord_claim_cancelled (${waited:0:300})" \
  grep -q '^core_error:discord_claim_cancelled: ' <<<"$(jq -r .error <<<"$waited")"
check "and nothing was posted" test "$(log_length "$channel")" = "$before"

# ---- kill -9 while the wait is pending ----
claim_as 5151
before=$(log_length "$channel")
open_unlocked_batch "$bob_data" "$bob"
start=$(say "discord_claim_begin {\"groupId\":\"$group\",\"conversationId\":\"$channel\"}")
nonce=$(jq -r .ok.nonce <<<"$start")
url=$(jq -r .ok.url <<<"$start")
port=$(jq -r '.ok.url | capture("ret=(?<p>[0-9]+)").p' <<<"$start")
echo "discord_claim_wait {\"nonce\":\"$nonce\"}" >&"${BATCH[1]}"
check "the listener is up while the wait is pending (another path answers 404)" \
  test "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/favicon.ico")" = 404
kill -9 "$BATCH_PID"; wait "$BATCH_PID" 2>/dev/null
curl -sSL --max-time 30 -o /dev/null --cacert "$work/testbed/cert.pem" "$url" 2>/dev/null
followed=$?
check "after the kill the browser, sent back to 127.0.0.1:$port, finds the port refused (curl exit $followed)" \
  test "$followed" = 7
reply=$(batch_as "$bob_data" "$bob" "discord_claim_wait {\"nonce\":\"$nonce\"}")
check "after the restart a wait for that nonce answers discord_claim_failed (${reply:0:200})" \
  grep -q '^core_error:discord_claim_failed: ' <<<"$(jq -r .error <<<"$reply")"
check "nothing was posted" test "$(log_length "$channel")" = "$before"
claim "$bob_data" "$bob"
check "a new begin and wait succeed (${waited:0:300})" \
  test "$(jq -c '.ok | [.discordUserId, .userId, .accepted]' <<<"$waited")" = "[\"5151\",\"$bob\",true]"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
