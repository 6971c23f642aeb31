#!/usr/bin/env bash
# Adding a device by request and approval through the headless runner, two data
# directories on one account against a started testbed: the new device files its request
# and shows a code; the signed-in device, running in its inbox room, is told of it at once,
# lists it, is refused a wrong code before anything is posted, approves with the right one;
# the new device receives the identity, sets its PIN and joins the account's conversations. A second request is rejected; an expired one
# and one whose post-quantum key was swapped on the way cannot be approved; the security
# log shows the decisions, filtered by kind.
# Usage: invoke_enrollment_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
reply=$(batch_as "$alice_data" "$alice" "create_group {\"name\":\"Crew\",\"ownerId\":\"$alice\",\"createDefaultTextChannel\":true}")
group=$(jq -r .ok.id <<<"$reply")
check "alice has a group ($group)" test -n "$group" -a "$group" != null

# A new device: a data directory of its own signs in to the same account and is told to enrol.
device_count=0
new_device() {
  device_count=$((device_count + 1))
  new_data=$work/new$device_count
  sign_in_open alice@example.test "$new_data"
  reply=$signed_in
  check "new device $device_count gets enrollment_required" test "$(jq .ok.enrollment_required <<<"$reply")" = true
}

start_request() {
  local reply
  reply=$(say "start_device_enrollment {\"userId\":\"$alice\"}")
  request=$(jq -r .ok.request_id <<<"$reply")
  code=$(jq -r .ok.verification_code <<<"$reply")
  echo "start_device_enrollment: $reply"
}
as_alice() { batch_as "$alice_data" "$alice" "$@"; }

# alice's device runs as her window does, in her inbox room: it hears of the request at once.
start_listener alice_window "$alice_data" "$alice" "[\"inbox-$alice\"]"
check "alice's running device is in her inbox room" room_holds "inbox-$alice" 1
new_device
new_device_id=$(jq -r .ok <<<"$(say 'get_device_id {}')")
start_request
requested=".type == \"enrollment_requested\" and .request_id == \"$request\" and .new_device_id == \"$new_device_id\""
check "alice's running device is told of the request ($new_device_id)" saw "$work/alice_window.out" "$requested and .link_id == null"
stop_listener alice_window
check "once" test "$(jq -s '[.[] | select(.event.type == "enrollment_requested")] | length' "$work/alice_window.out")" = 1

check "the request id has 55 characters with -PQ1- at 26 ($request)" \
  test "${#request}" = 55 -a "${request:26:5}" = "-PQ1-"
check "the code has 8 characters of the alphabet ($code)" grep -Eq '^[0-9A-HJKMNP-TV-Z]{8}$' <<<"$code"

pending=$(as_alice "list_pending_enrollment_requests {\"userId\":\"$alice\"}")
check "alice sees the request ($pending)" test "$(jq -r '.ok[0].request_id' <<<"$pending")" = "$request"

wrong=$( [ "${code:0:1}" = A ] && echo "B${code:1}" || echo "A${code:1}")
reply=$(as_alice "approve_device_enrollment {\"requestId\":\"$request\",\"verificationCode\":\"$wrong\"}")
check "a wrong code is refused ($reply)" test "$(jq -r .error <<<"$reply")" = "verification code does not match"
check "nothing reached /v1/enrollment/approve" test "$(posts_to /v1/enrollment/approve)" = 0
reply=$(as_alice "approve_device_enrollment {\"requestId\":\"$request\",\"verificationCode\":\"$code\"}")
check "the right code approves ($reply)" test "$(jq -c '[has("ok"), .ok]' <<<"$reply")" = '[true,null]'
approver=$(jq -r 'select(.path == "/v1/enrollment/approve") | .body | fromjson | .approved_by_device_id' \
  "$work/testbed/requests.jsonl")

reply=$(say "await_enrollment_approval {\"requestId\":\"$request\"}")
check "the new device is approved by alice's device ($reply)" \
  test "$(jq -c .ok <<<"$reply")" = "{\"status\":\"approved\",\"approved_by_device_id\":\"$approver\"}"
reply=$(say 'set_pin {"newPin":"1234"}')
check "the new device sets its PIN ($reply)" test "$(jq -c '[has("ok"), .ok]' <<<"$reply")" = '[true,null]'
reply=$(say "finalize_device_enrollment {\"userId\":\"$alice\"}")
check "finalizing succeeds ($reply)" test "$(jq -c '[has("ok"), .ok]' <<<"$reply")" = '[true,null]'
reply=$(say "list_user_groups_with_channels {\"userId\":\"$alice\"}")
check "the new device lists alice's group" test "$(jq -r --arg g "$group" '[.ok[] | select(.id == $g)] | length' <<<"$reply")" = 1
new_log() { find "$new_data" -name 'venlox.log*' -print0 | sort -z | xargs -0 cat; }
check "no join of finalize failed" bash -c "! grep -q 'finalize: external_join_group' <<<\"\$(cat)\"" <<<"$(new_log)"
check "the new device published its certificate" grep -q "device cert published" <<<"$(new_log)"

close_batch

# A second device's request, rejected.
new_device
start_request
reply=$(as_alice "reject_device_enrollment {\"requestId\":\"$request\"}")
check "alice rejects it ($reply)" test "$(jq -c '[has("ok"), .ok]' <<<"$reply")" = '[true,null]'
reply=$(say "await_enrollment_approval {\"requestId\":\"$request\"}")
check "the wait answers rejected ($reply)" test "$(jq -c .ok <<<"$reply")" = '{"status":"rejected"}'

events=$(as_alice "list_security_events {\"userId\":\"$alice\",\"limit\":25}")
check "the log shows the rejection, then the enrolment ($events)" \
  test "$(jq -c '[.ok.events[].kind]' <<<"$events")" = '["device_rejected","device_enrolled"]'
check "the enrolment names the way and the approver" \
  test "$(jq -r '.ok.events[1].metadata' <<<"$events")" = "via=approval,approver=$approver"
events=$(as_alice "list_security_events {\"userId\":\"$alice\",\"kinds\":[\"email_changed\"]}")
check "an email_changed filter shows neither ($events)" test "$(jq -c .ok <<<"$events")" = '{"events":[],"next_cursor":null}'
reply=$(as_alice "list_security_events {\"userId\":\"$alice\",\"before\":{\"id\":\"x\"}}")
check "a cursor without created_at is refused ($reply)" test "$(jq -r 'has("error")' <<<"$reply")" = true

close_batch

# An expired request: the service's expiry passed.
new_device
start_request
control /_test/ds/enrollment-edit -H 'content-type: application/json' \
  -d "{\"request_id\":\"$request\",\"expires_in_secs\":-1}" >/dev/null
reply=$(as_alice "approve_device_enrollment {\"requestId\":\"$request\",\"verificationCode\":\"$code\"}")
check "an expired request is not approved ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "enrollment request $request is not pending (status=expired)"
reply=$(say "await_enrollment_approval {\"requestId\":\"$request\"}")
check "the wait answers expired ($reply)" test "$(jq -c .ok <<<"$reply")" = '{"status":"expired"}'

close_batch

# A request whose post-quantum key was replaced on the service.
new_device
start_request
other_key=$(head -c 1184 /dev/urandom | base64 -w0)
control /_test/ds/enrollment-edit -H 'content-type: application/json' \
  -d "{\"request_id\":\"$request\",\"set\":{\"new_device_kem_pub\":\"$other_key\"}}" >/dev/null
approvals=$(posts_to /v1/enrollment/approve)
reply=$(as_alice "approve_device_enrollment {\"requestId\":\"$request\",\"verificationCode\":\"$code\"}")
check "a swapped post-quantum key is refused ($reply)" \
  test "$(jq -r .error <<<"$reply")" = "enrollment request $request: the served post-quantum key does not match the one the request advertises: the request was altered in transit"
check "and nothing was posted" test "$(posts_to /v1/enrollment/approve)" = "$approvals" -a "$approvals" = 1
close_batch

echo "$failures failure(s)"
[ "$failures" = 0 ]
