#!/usr/bin/env bash
# Adding a device by link code and by device offer, Secret Key recovery and identity reset
# through the headless runner, each device in a data directory and batch of its own against
# a started testbed: alice's signed-in device shows a link code, a new device claims it and
# files its request with the link tag, alice's device follows the link and approves it
# without a typed code; an altered tag is refused before anything is posted; a used code and
# an offer code are refused on the claim; a device offer accepted for alice signs a device
# in with the offer's keys; a locked-out device restores its identity with the Secret Key;
# a reset gives a new Secret Key and resumes after a failed account reset.
# Usage: invoke_device_link_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

# Alice's device keeps one batch open on fds 7 and 8: its link secrets live in its memory.
alice_pid=
open_alice() {
  mkfifo "$work/alice.in" "$work/alice.out"
  VENLOX_DATA_DIR=$1 "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>>"$work/batch.err" &
  alice_pid=$!
  exec 7>"$work/alice.in" 8<"$work/alice.out"
}
say_alice() {
  echo "$1" >&7
  local reply
  IFS= read -r -t 60 reply <&8 || reply='{"error":"no answer"}'
  echo "$reply"
}
close_alice() { exec 7>&- 8<&-; wait "$alice_pid" 2>/dev/null; }
is_null() { test "$(jq -c '[has("ok"), .ok]' <<<"$1")" = '[true,null]'; }

start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
open_alice "$alice_data"
say_alice 'get_session {}' >/dev/null
say_alice "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null

# ---- A link code, claimed and approved ----
reply=$(say_alice "create_device_link {\"userId\":\"$alice\",\"pin\":\"1234\"}")
link=$(jq -r .ok.link_id <<<"$reply")
code=$(jq -r .ok.qr_payload <<<"$reply")
check "the link code has 85 characters and the v1 prefix ($code)" \
  test "${#code}" = 85 -a "${code:0:15}" = "venlox-link:v1:"

join "$work/new1"
open_batch "$work/new1"
reply=$(say "claim_device_link {\"payload\":\"$code\",\"deviceName\":\"Venlox on Linux\"}")
check "the claim signs the new device in, enrollment required ($reply)" \
  test "$(jq .ok.enrollment_required <<<"$reply")" = true
reply=$(say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\",\"since\":\"open\"}")
check "alice sees the link claimed ($reply)" \
  test "$(jq -c .ok <<<"$reply")" = '{"state":"claimed","device_name":"Venlox on Linux"}'
reply=$(say "start_device_enrollment {\"userId\":\"$alice\"}")
request=$(jq -r .ok.request_id <<<"$reply")
tag=$(jq -r 'select(.path == "/v1/auth/enrollment-request") | .body | fromjson | .link_tag' \
  "$work/testbed/requests.jsonl" | tail -1)
check "the request carries a link tag ($tag)" test "$(base64 -d <<<"$tag" | wc -c)" = 32
reply=$(say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\",\"since\":\"claimed\"}")
check "alice may approve it ($reply)" \
  test "$(jq -r '[.ok.state, .ok.device_name, .ok.request_id] | join(" ")' <<<"$reply")" = \
  "ready_to_approve Venlox on Linux $request"
reply=$(say_alice "approve_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\"}")
check "the approval answers null ($reply)" is_null "$reply"
reply=$(say "await_enrollment_approval {\"requestId\":\"$request\"}")
check "the new device is approved ($reply)" test "$(jq -r .ok.status <<<"$reply")" = approved
approver=$(jq -r .ok.approved_by_device_id <<<"$reply")
reply=$(say_alice "list_security_events {\"userId\":\"$alice\",\"limit\":5}")
check "the log names the link and alice's device ($reply)" \
  test "$(jq -r '.ok.events[0].metadata' <<<"$reply")" = "via=qr_link,approver=$approver"
close_batch

# ---- An altered link tag ----
reply=$(say_alice "create_device_link {\"userId\":\"$alice\",\"pin\":\"1234\"}")
link2=$(jq -r .ok.link_id <<<"$reply")
code2=$(jq -r .ok.qr_payload <<<"$reply")
join "$work/new2"
open_batch "$work/new2"
say "claim_device_link {\"payload\":\"$code2\"}" >/dev/null
say "start_device_enrollment {\"userId\":\"$alice\"}" >/dev/null
control /_test/ds/link-edit -H 'content-type: application/json' \
  -d "{\"link_id\":\"$link2\",\"link_tag\":\"$(head -c 32 /dev/zero | base64 -w0)\"}" >/dev/null
approvals=$(posts_to /v1/enrollment/approve)
reply=$(say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link2\",\"since\":\"open\"}")
check "an altered tag is tampered ($reply)" test "$(jq -c .ok <<<"$reply")" = '{"state":"tampered"}'
reply=$(say_alice "approve_device_link {\"userId\":\"$alice\",\"linkId\":\"$link2\"}")
check "and cannot be approved ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "This sign-in request was altered in transit and can't be approved."
check "nothing was posted to /v1/enrollment/approve" test "$(posts_to /v1/enrollment/approve)" = "$approvals"

# ---- Refused codes ----
reply=$(say "claim_device_link {\"payload\":\"$code\"}")
check "a used code has expired ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "core_error:link_code_expired: That code has expired or was already used. Show a new one on your other device."
close_batch

join "$work/new3"
open_batch "$work/new3"
reply=$(say 'create_device_offer {"deviceName":"Venlox on Linux"}')
offer=$(jq -r .ok.link_id <<<"$reply")
offer_code=$(jq -r .ok.qr_payload <<<"$reply")
check "the offer code has 114 characters ($offer_code)" test "${#offer_code}" = 114
claims=$(posts_to /v1/link/claim)
reply=$(say "claim_device_link {\"payload\":\"$offer_code\"}")
check "an offer code is refused on the claim ($reply)" \
  test "$(jq -r .error <<<"$reply" | cut -d: -f1-2)" = "core_error:link_code_is_offer"
check "and no claim was sent" test "$(posts_to /v1/link/claim)" = "$claims"

# ---- A device offer: a fresh one replaces the first, and a signed-in device accepts it ----
reply=$(say 'create_device_offer {"deviceName":"Venlox on Linux"}')
offer=$(jq -r .ok.link_id <<<"$reply")
control /_test/ds/offer-accept -H 'content-type: application/json' \
  -d "{\"link_id\":\"$offer\",\"user_id\":\"$alice\"}" >/dev/null
reply=$(say "await_device_offer {\"linkId\":\"$offer\"}")
check "the accepted offer signs the device in ($reply)" test "$(jq -r .ok.state <<<"$reply")" = signed_in
reply=$(say "start_device_enrollment {\"userId\":\"$alice\"}")
request=$(jq -r .ok.request_id <<<"$reply")
check "the request reuses the offer's keys (${request:31} = ${offer:31})" test "${request:31}" = "${offer:31}"
close_batch
close_alice

# ---- Secret Key recovery after a lockout ----
join "$work/carol"
open_batch "$work/carol"
say 'request_otp {"email":"carol@example.test"}' >/dev/null
reply=$(say "verify_otp {\"email\":\"carol@example.test\",\"code\":\"$(code_for carol@example.test)\"}")
carol=$(jq -r .ok.id <<<"$reply")
secret=$(jq -r .ok.new_secret_key <<<"$reply")
check "carol's Secret Key is shown once ($secret)" test "${#secret}" = 38
say 'set_pin {"newPin":"1234"}' >/dev/null
say "initialize_identity {\"userId\":\"$carol\"}" >/dev/null
say 'lock {}' >/dev/null
for _ in $(seq 1 10); do say "unlock {\"userId\":\"$carol\",\"pin\":\"9999\"}" >/dev/null; done
reply=$(say "unlock {\"userId\":\"$carol\",\"pin\":\"1234\"}")
check "after ten wrong PINs even the right one is refused ($reply)" test "$(jq -r 'has("error")' <<<"$reply")" = true
# The locked-out device has no open database to sign with: recovery goes out under a fresh
# e-mail session.
say 'request_otp {"email":"carol@example.test"}' >/dev/null
reply=$(say "verify_otp {\"email\":\"carol@example.test\",\"code\":\"$(code_for carol@example.test)\"}")
check "carol verifies her e-mail again to recover ($reply)" test "$(jq -r .ok.id <<<"$reply")" = "$carol"
wrong=$( [ "${secret:3:1}" = Z ] && echo "${secret:0:3}Y${secret:4}" || echo "${secret:0:3}Z${secret:4}")
reply=$(say "recover_with_secret_key {\"userId\":\"$carol\",\"secretKey\":\"$wrong\"}")
check "a wrong key is refused ($reply)" grep -q '^Crypto error: aes-256-gcm decrypt: ' <<<"$(jq -r .error <<<"$reply")"
typed=$(tr 'A-Z' 'a-z' <<<"$secret" | sed 's/-/ - /g')
reply=$(say "recover_with_secret_key {\"userId\":\"$carol\",\"secretKey\":\"$typed\"}")
check "the key in lower case with spaces restores the identity ($reply)" is_null "$reply"
reply=$(say 'set_pin {"newPin":"4321"}')
check "a new PIN unlocks carol ($reply)" is_null "$reply"

# ---- Identity reset ----
before=$(world --arg u "$carol" '.accounts[] | select(.user_id == $u) | .identity_version')
control /_test/override -H 'content-type: application/json' \
  -d '{"path":"/v1/account/reset-recover","times":1,"status":500,"body":"down"}' >/dev/null
reply=$(say "reset_identity_and_recover {\"userId\":\"$carol\",\"confirmEmail\":\"CAROL@EXAMPLE.TEST\"}")
check "a failed account reset fails the command ($reply)" test "$(jq -r 'has("error")' <<<"$reply")" = true
reply=$(say "reset_identity_and_recover {\"userId\":\"$carol\",\"confirmEmail\":\" CAROL@EXAMPLE.TEST \"}")
new_key=$(jq -r .ok <<<"$reply")
check "the retry answers a new Secret Key ($new_key)" test "${#new_key}" = 38 -a "${new_key:0:3}" = "A3-"
check "the new Secret Key is not the old one" test "$new_key" != "$secret"
after=$(world --arg u "$carol" '.accounts[] | select(.user_id == $u) | .identity_version')
check "the identity version moved by one ($before -> $after)" test "$after" = $((before + 1))
check "one rotation was sent" test "$(posts_to /v1/account/rotate-identity)" = 1
close_batch

echo "$failures failure(s)"
[ "$failures" = 0 ]
