#!/usr/bin/env bash
# The transparency checks through the headless runner against a started testbed and its
# stand-in log, with the log's keys pinned from the testbed's start-up line. alice's own key is
# "pending" until the log publishes it, then "ok"; bob, pinned through their DM, is "ok" until
# the service shows alice another key for him that the log never saw ("alarm"). With the log
# answering 503 both audits are "unavailable". The build check fingerprints the file APPIMAGE
# names: published for this version it is "verified", unpublished "mismatch", missing
# "unavailable" without asking the log anything.
# Usage: invoke_transparency_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
profile=$work/test-profile.json
jq '{tlog_root_key, tlog_log_key}' "$work/ports.json" >"$profile"
export VENLOX_TEST_PROFILE=$profile
export VENLOX_TRANSPARENCY_URL
VENLOX_TRANSPARENCY_URL=$(jq -r .tlog_url "$work/ports.json")
unset VENLOX_VERIFY_PINNED_KEYS_HEX APPIMAGE
publish() { control /_test/tlog/publish -H 'content-type: application/json' --data-binary '{}' >/dev/null; }
last_seq() { control '/_test/requests?since=0' | jq '[.[].seq] | max // 0'; }
log_requests_since() { control "/_test/requests?since=$1" | jq '[.[] | select(.path | startswith("/tlog"))] | length'; }
field() { jq -r "$1" <<<"$2"; }
# The build check run as the interface runs it, with APPIMAGE naming <file>.
verify_build_of() { (export APPIMAGE=$1; batch_as "$alice_data" "$alice" 'verify_own_build {}'); }

# An empty tree is published before anyone signs up: alice's key is in the log but not yet
# in a signed head.
publish
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
self_audit="self_audit_account_key {\"myUserId\":\"$alice\"}"
reply=$(batch_as "$alice_data" "$alice" "$self_audit")
check "alice's own key is pending before the publish (${reply:0:160})" test "$(field .ok.status "$reply")" = pending
check "with the publish-daily sentence" \
  grep -q '^your key history is not in the published log yet' <<<"$(field .ok.detail "$reply")"
check "and no reason" test "$(field '.ok | has("reason")' "$reply")" = false
check "her key as the service lists it" grep -Eq '^[0-9a-f]{2624}$' <<<"$(field .ok.my_account_id_pub "$reply")"

bob=$(enrol bob@example.test "$bob_data")
publish
reply=$(batch_as "$alice_data" "$alice" "$self_audit")
check "after the publish it is ok (${reply:0:160})" test "$(field .ok.status "$reply")" = ok
check "at version 1" test "$(field .ok.detail "$reply")" = "your account key is correctly published at version 1"
check "the report's chain holds" test "$(field .ok.report.chain_valid "$reply")" = true

# ---- bob, pinned through their DM ----
mapfile -t replies < <(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
batch_as "$bob_data" "$bob" "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" \
  "poll_mls_welcomes {\"userId\":\"$bob\"}" >/dev/null
peer_audit="audit_peer_account_key {\"peerUserId\":\"$bob\"}"
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "process_pending_commits {\"conversationId\":\"$dm\",\"userId\":\"$alice\"}" "$peer_audit")
check "bob's pinned key is published (${replies[1]:0:160})" test "$(field .ok.status "${replies[1]}")" = ok
check "pinned at his version" test "$(field .ok.pinned_identity_version "${replies[1]}")" = 1
check "not rotated" test "$(field .ok.key_rotated "${replies[1]}")" = false

bob_version=$(world -r --arg u "$bob" '.accounts[] | select(.user_id == $u) | .identity_version')
reply=$(control /_test/ds/account-key -H 'content-type: application/json' --data-binary \
  "{\"user_id\":\"$bob\",\"account_id_pub\":\"$(head -c 1312 /dev/urandom | base64 -w0)\",\"identity_version\":$((bob_version + 1))}")
check "the service now shows another key for bob ($reply)" test "$reply" = '{"ok":true}'
mapfile -t replies < <(batch_as "$alice_data" "$alice" \
  "ingest_dm_envelopes {\"userId\":\"$alice\",\"dmChannelId\":\"$dm\"}" "$peer_audit")
check "after alice's ingest re-pins, bob's audit is an alarm (${replies[1]:0:160})" \
  test "$(field .ok.status "${replies[1]}")" = alarm
check "his pinned key is absent from the log" test "$(jq -c .ok.reason <<<"${replies[1]}")" = '{"kind":"peer_key_absent"}'

# ---- the log unreachable ----
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/tlog/*","status":503,"body":"{}","times":0}' >/dev/null
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$peer_audit" "$self_audit")
for i in 0 1; do
  check "audit $i is unavailable (${replies[$i]:0:160})" test "$(field .ok.status "${replies[$i]}")" = unavailable
  check "audit $i: the log was unreachable" test "$(jq -c .ok.reason <<<"${replies[$i]}")" = '{"kind":"log_unreachable"}'
  check "audit $i: the public key could not be fetched" \
    grep -q "^could not fetch the log's public key:" <<<"$(field .ok.detail "${replies[$i]}")"
  check "audit $i: no report" test "$(jq -c .ok.report <<<"${replies[$i]}")" = null
done
control /_test/reset -X POST >/dev/null

# ---- the own-build check ----
missing=$work/missing.AppImage
mark=$(last_seq)
reply=$(verify_build_of "$missing")
check "a missing build file is unavailable (${reply:0:200})" test "$(field .ok.status "$reply")" = unavailable
check "the build was unreadable" test "$(jq -c .ok.reason <<<"$reply")" = '{"kind":"build_unreadable"}'
check "the open failure is the detail" \
  test "$(field .ok.detail "$reply")" = "could not open $missing for hashing: No such file or directory"
check "no fingerprint" test "$(jq -c .ok.my_payload_sha256 <<<"$reply")" = '""'
check "and the log was not asked" test "$(log_requests_since "$mark")" = 0
version=$(field .ok.version "$reply")
check "the answer names the program's version ($version)" grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+' <<<"$version"

bundle=$work/Venlox.AppImage
head -c 100000 /dev/urandom >"$bundle"
digest=$(sha256sum "$bundle" | cut -d' ' -f1)
record=$(jq -cn --arg tag "v$version" --arg d "$digest" '{release_tag: $tag, commit: "", platform: "linux", arch: "x86_64",
  bundle: "appimage", artifact_name: "Venlox.AppImage", layer: "payload", payload_sha256: $d, artifact_sha256: $d,
  toolchain: {rustc: "", node: "", pnpm: "", runner_image: "", source_date_epoch: 0}, provenance_uri: ""}')
control /_test/tlog/append -H 'content-type: application/json' \
  --data-binary "$(jq -cn --arg data "$record" '{tree: "binaries", tenant: "binaries", data: $data}')" >/dev/null
publish
reply=$(verify_build_of "$bundle")
check "the published bundle is verified (${reply:0:200})" test "$(field .ok.status "$reply")" = verified
check "its fingerprint is the file's" test "$(field .ok.my_payload_sha256 "$reply")" = "$digest"
check "the report is the release's" test "$(field .ok.report.release_tag "$reply")" = "v$version"

other=$work/Other.AppImage
head -c 1000 /dev/urandom >"$other"
reply=$(verify_build_of "$other")
check "an unpublished bundle is a mismatch (${reply:0:200})" test "$(field .ok.status "$reply")" = mismatch
check "not attested for this release" \
  test "$(jq -c .ok.reason <<<"$reply")" = "{\"kind\":\"build_not_attested\",\"release\":\"v$version\"}"

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$batch_err"
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
