#!/usr/bin/env bash
# Contact keys through the headless runner against a started testbed. alice and bob share a
# DM and see the same safety number; alice marks bob verified. The service then publishes
# another key for bob: alice's safety number says "changed" and writes nothing, and her next
# DM ingest re-pins bob's key, raises "key_changed" on her realtime subscription, keeps one
# change notice and clears bob's verified mark. Then a takeover: someone with frank's mailed
# code resets his identity on a new device; alice's reconcile pins frank's new key as a
# change when her catch-up of every group moves the DM to his new device, so the notice is
# there before the first message from that device.
# Usage: invoke_safety_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
alice_log() { find "$alice_data" -name 'venlox.log*' -print0 | sort -z | xargs -0 cat; }
# grep reads to the end: a grep -q that stops at the first match leaves the log's writer into
# the pipe to SIGPIPE, which pipefail takes for a miss.
log_line() { alice_log | grep -F "$1" >/dev/null; }
no_log_line() { ! alice_log | grep -F "$1" >/dev/null; }
number_of() { echo "get_safety_number {\"myUserId\":\"$1\",\"peerUserId\":\"$2\"}"; }
notices_of() { echo "list_key_change_notices {\"peerUserIds\":[\"$1\"]}"; }
mark_of() {  # mark_of <list_peer_verifications reply> <peer>: "verified,key_changed"
  jq -r --arg p "$2" '[.ok[] | select(.peer_user_id == $p) | "\(.verified),\(.key_changed)"] | join(";")' <<<"$1"
}
# A 1,312-byte key as the service would publish it (standard base64).
new_key() { head -c 1312 /dev/urandom | base64 -w0; }
publish_key() {  # publish_key <user> <base64 key> <identity version>
  control /_test/ds/account-key -H 'content-type: application/json' \
    --data-binary "{\"user_id\":\"$1\",\"account_id_pub\":\"$2\",\"identity_version\":$3}"
}
version_of() { world -r --arg u "$1" '.accounts[] | select(.user_id == $u) | .identity_version'; }

# ---- alice and bob in a DM ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
check "alice opens a DM with bob (${replies[0]:0:80})" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$dm"
mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" "poll_mls_welcomes {\"userId\":\"$bob\"}")
check "bob accepts (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "process_pending_commits {\"conversationId\":\"$dm\",\"userId\":\"$alice\"}" "list_peer_verifications {}")
check "alice's reconcile pinned bob's key, unverified (${replies[1]})" test "$(mark_of "${replies[1]}" "$bob")" = "false,false"

# ---- the same safety number on both sides ----
alice_number=$(batch_as "$alice_data" "$alice" "$(number_of "$alice" "$bob")")
bob_number=$(batch_as "$bob_data" "$bob" "$(number_of "$bob" "$alice")")
check "alice's safety number is 12 groups of 5 digits ($alice_number)" \
  grep -Eq '^([0-9]{5} ){11}[0-9]{5}$' <<<"$(jq -r .ok.safety_number <<<"$alice_number")"
check "bob sees the same safety number" \
  test "$(jq -r .ok.safety_number <<<"$bob_number")" = "$(jq -r .ok.safety_number <<<"$alice_number")"
check "bob sees the same key payload" \
  test "$(jq -r .ok.qr_payload <<<"$bob_number")" = "$(jq -r .ok.qr_payload <<<"$alice_number")"
check "the payload names both 1,312-byte keys" \
  grep -Eq '^venlox-key:v0:[0-9a-f]{2624}:[0-9a-f]{2624}$' <<<"$(jq -r .ok.qr_payload <<<"$alice_number")"
check "both are unverified so far" test "$(jq -r .ok.status <<<"$alice_number"),$(jq -r .ok.status <<<"$bob_number")" = "unverified,unverified"

# ---- alice verifies bob ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "set_contact_verified {\"peerUserId\":\"$bob\",\"verified\":true}" "list_peer_verifications {}" "$(number_of "$alice" "$bob")")
check "marking bob verified answers null (${replies[0]})" test "${replies[0]}" = '{"ok":null}'
check "bob is listed verified (${replies[1]})" test "$(mark_of "${replies[1]}" "$bob")" = "true,false"
check "and his safety number says so" test "$(jq -r .ok.status <<<"${replies[2]}")" = verified

# ---- the service publishes another key for bob ----
bob_version=$(version_of "$bob")
swapped_version=$((bob_version + 1))
reply=$(publish_key "$bob" "$(new_key)" "$swapped_version")
check "the testbed now publishes another key for bob ($reply)" test "$reply" = '{"ok":true}'
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "$(number_of "$alice" "$bob")" "$(notices_of "$bob")" "list_peer_verifications {}")
check "alice's safety number says changed (${replies[0]:0:120})" test "$(jq -r .ok.status <<<"${replies[0]}")" = changed
check "with the new identity version" test "$(jq -r .ok.peer_identity_version <<<"${replies[0]}")" = "$swapped_version"
check "and a new number" test "$(jq -r .ok.safety_number <<<"${replies[0]}")" != "$(jq -r .ok.safety_number <<<"$alice_number")"
check "asking wrote no notice (${replies[1]})" test "${replies[1]}" = '{"ok":[]}'
check "bob stays verified, his key listed as changed (${replies[2]})" test "$(mark_of "${replies[2]}" "$bob")" = "true,true"

# ---- alice's next DM ingest re-pins ----
mapfile -t lines < <(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  'subscribe_realtime {"onEvent":1}' "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" \
  "$(notices_of "$bob")" "list_peer_verifications {}" "$(number_of "$alice" "$bob")" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch 2>>"$work/batch.err")
events=$(printf '%s\n' "${lines[@]}" | jq -c 'select(has("event")) | .event')
answers=()
while IFS= read -r line; do answers+=("$line"); done < <(printf '%s\n' "${lines[@]}" | jq -c 'select(has("event") | not)')
check "the ingest answers (${answers[3]:0:80})" grep -q '^{"ok":' <<<"${answers[3]}"
check "the subscribed batch prints the key change ($events)" \
  test "$events" = "{\"type\":\"key_changed\",\"peer_user_id\":\"$bob\",\"peer_identity_version\":$swapped_version}"
check "one notice for bob (${answers[4]})" test "$(jq '.ok | length' <<<"${answers[4]}")" = 1
check "the notice is bob's with a UTC time in milliseconds" \
  grep -Eq "^$bob [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z$" <<<"$(jq -r '.ok[0] | "\(.peer_user_id) \(.detected_at)"' <<<"${answers[4]}")"
check "bob is no longer verified, his change still marked after the re-pin (${answers[5]})" test "$(mark_of "${answers[5]}" "$bob")" = "false,true"
check "his safety number is unverified now" test "$(jq -r .ok.status <<<"${answers[6]}")" = unverified
check "the re-pin was logged" log_line "[safety] group-reconcile: account_id_pub for $bob changed — cleared verified"
check "the reconcile's pinning never failed" no_log_line "[reconcile] batch_check_and_pin_account_keys failed"
check "nor the ingest's" no_log_line "[ingest] batch_check_and_pin_account_keys for"
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" "$(notices_of "$bob")")
check "a second ingest counts no second change (${replies[1]:0:80})" test "$(jq '.ok | length' <<<"${replies[1]}")" = 1
# ---- the mark outlives a restart and ends with the dismissal ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" "list_peer_verifications {}" \
  "dismiss_key_change {\"peerUserId\":\"$bob\"}" "list_peer_verifications {}")
check "a new process still marks bob's change (${replies[0]})" test "$(mark_of "${replies[0]}" "$bob")" = "false,true"
check "the dismissal answers (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
check "after the dismissal bob is neither verified nor marked (${replies[2]})" test "$(mark_of "${replies[2]}" "$bob")" = "false,false"

# ---- a takeover of frank's account ----
frank_data=$work/frank
frank=$(enrol frank@example.test "$frank_data")
mapfile -t replies < <(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$frank\"]}")
frank_dm=$(jq -r .ok.id <<<"${replies[0]}")
batch_as "$frank_data" "$frank" "accept_dm_request {\"dmChannelId\":\"$frank_dm\",\"userId\":\"$frank\"}" \
  "poll_mls_welcomes {\"userId\":\"$frank\"}" >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "process_pending_commits {\"conversationId\":\"$frank_dm\",\"userId\":\"$alice\"}" "$(number_of "$alice" "$frank")")
check "alice holds frank's first key (${replies[1]:0:60})" test "$(jq -r .ok.status <<<"${replies[1]}")" = unverified

# Whoever reads frank's mail signs in on a new folder and resets his identity.
thief_data=$work/thief
sign_in_open frank@example.test "$thief_data"
check "the new device is asked to enrol ($signed_in)" test "$(jq .ok.enrollment_required <<<"$signed_in")" = true
reply=$(say "reset_identity_and_recover {\"userId\":\"$frank\",\"confirmEmail\":\"frank@example.test\"}")
check "the reset answers a new Secret Key (${reply:0:40})" test "$(jq -r '.ok | length' <<<"$reply")" = 38
reply=$(say 'set_pin {"newPin":"1234"}')
check "a PIN is set (${reply})" grep -q '"ok"' <<<"$reply"
reply=$(say "initialize_identity {\"userId\":\"$frank\"}")
check "the identity is in place ($reply)" grep -q '"ok"' <<<"$reply"
close_batch

reply=$(batch_as "$alice_data" "$alice" "$(number_of "$alice" "$frank")" "$(notices_of "$frank")")
check "before alice's reconcile her safety number with frank says changed (${reply:0:80})" \
  test "$(head -1 <<<"$reply" | jq -r .ok.status)" = changed
mapfile -t lines < <(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  'subscribe_realtime {"onEvent":1}' "catch_up_all_mls_groups {\"userId\":\"$alice\"}" \
  "$(notices_of "$frank")" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch 2>>"$work/batch.err")
events=$(printf '%s\n' "${lines[@]}" | jq -c 'select(has("event")) | .event | select(.type == "key_changed")')
check "alice's reconcile raises the key change for frank ($events)" \
  test "$(jq -r .peer_user_id <<<"$events")" = "$frank"
notice_at=$(printf '%s\n' "${lines[@]}" | jq -r 'select(has("ok")) | .ok | arrays | .[0].detected_at // empty' | tail -1)
check "and keeps a notice of it ($notice_at)" test -n "$notice_at"
check "the reconcile moved to frank's new device" log_line "removing [$frank:"

# The new device writes; alice's timeline places the notice before that message.
mapfile -t replies < <(batch_as "$thief_data" "$frank" "poll_mls_welcomes {\"userId\":\"$frank\"}" \
  "send_message {\"conversationId\":\"$frank_dm\",\"senderId\":\"$frank\",\"content\":\"it is me, frank\",\"attachments\":[]}")
check "the new device's message goes out (${replies[1]:0:80})" grep -q '"ok"' <<<"${replies[1]}"
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$frank_dm\"}" "read_dm_messages {\"dmChannelId\":\"$frank_dm\"}" \
  "$(notices_of "$frank")")
check "alice reads the new device's message (${replies[1]:0:80})" \
  grep -q . <<<"$(jq -r '.ok.messages[] | select(.content == "it is me, frank") | .id' <<<"${replies[1]}")"
# The log as the window lays it out from these two reads: messages by time and notices by
# time then id, in milliseconds, a notice going before a message only when strictly earlier.
timeline() {  # timeline <read_dm_messages reply> <list_key_change_notices reply>
  python3 - "$1" "$2" <<'PY'
import datetime as d, json, sys
def ms(text):
    t = d.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (t - d.datetime(1970, 1, 1, tzinfo=d.timezone.utc)) // d.timedelta(milliseconds=1)
messages = sorted(json.loads(sys.argv[1])["ok"]["messages"], key=lambda m: ms(m["sent_at"]))
notices = sorted(json.loads(sys.argv[2])["ok"], key=lambda n: (ms(n["detected_at"]), int(n["id"])))
while messages or notices:
    if notices and (not messages or ms(notices[0]["detected_at"]) < ms(messages[0]["sent_at"])):
        print("notice " + notices.pop(0)["peer_user_id"])
    else:
        print("message " + (messages.pop(0).get("content") or ""))
PY
}
laid_out=$(timeline "${replies[1]}" "${replies[2]}")
check "after the ingest the window shows frank's one notice, then his new device's message ($(tr '\n' '|' <<<"$laid_out"))" \
  test "$laid_out" = "$(printf 'notice %s\nmessage it is me, frank' "$frank")"
check "the ingest kept the notice's time ($notice_at)" \
  test "$(jq -r '.ok[0].detected_at' <<<"${replies[2]}")" = "$notice_at"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$work/batch.err"
  echo "--- alice's log"; alice_log | grep -E '\[(mls|reconcile|safety|ingest)\]' | tail -40
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
