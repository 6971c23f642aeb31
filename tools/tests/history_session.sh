# What the checks of copying alice's history share: her device A as one batch kept open on
# fds 7 and 8 (its link approvals live in its memory), the answers of an open batch, and a
# new device linked by A. Sourced after testbed_session.sh, whose helpers the functions call;
# they read its alice, alice_data and work.
alice_pid=
open_alice() {
  rm -f "$work/alice.in" "$work/alice.out"
  mkfifo "$work/alice.in" "$work/alice.out"
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>>"$work/batch.err" &
  alice_pid=$!
  exec 7>"$work/alice.in" 8<"$work/alice.out"
  say_alice 'get_session {}' >/dev/null
  say_alice "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
}
# The answer line of the last command sent on <fd>; the event lines before it go to <file>.
answer_on() {  # answer_on <fd> <file> [<seconds>]
  local line
  while IFS= read -r -t "${3:-60}" line <&"$1"; do
    if jq -e 'has("event")' <<<"$line" >/dev/null 2>&1; then echo "$line" >>"$2"; continue; fi
    echo "$line"
    return 0
  done
  echo '{"error":"no answer"}'
}
say_alice() { echo "$1" >&7; answer_on 8 "$work/alice.events"; }
close_alice() { exec 7>&- 8<&-; wait "$alice_pid" 2>/dev/null; }
is_null() { test "$(jq -c '[has("ok"), .ok]' <<<"$1")" = '[true,null]'; }
ok_field() { jq -r ".ok.$2" <<<"$1"; }
# link_device <data>: A shows a link code, the device at <data> claims it, A approves; the new
# device's batch is left open (BATCH) with its enrollment finalized.
link_device() {
  local data=$1 reply link code request
  reply=$(say_alice "create_device_link {\"userId\":\"$alice\",\"pin\":\"1234\"}")
  link=$(ok_field "$reply" link_id)
  code=$(ok_field "$reply" qr_payload)
  join "$data"
  open_batch "$data"
  say "claim_device_link {\"payload\":\"$code\",\"deviceName\":\"Venlox on Linux\"}" >/dev/null
  say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\",\"since\":\"open\"}" >/dev/null
  request=$(ok_field "$(say "start_device_enrollment {\"userId\":\"$alice\"}")" request_id)
  say_alice "await_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\",\"since\":\"claimed\"}" >/dev/null
  reply=$(say_alice "approve_device_link {\"userId\":\"$alice\",\"linkId\":\"$link\"}")
  check "A approves the link of $(basename "$data") ($reply)" is_null "$reply"
  say "await_enrollment_approval {\"requestId\":\"$request\"}" >/dev/null
  say 'set_pin {"newPin":"1234"}' >/dev/null
  reply=$(say "finalize_device_enrollment {\"userId\":\"$alice\"}")
  check "$(basename "$data") is enrolled ($reply)" is_null "$reply"
}
# The service holds a chunk of <transfer>.
chunk_stored() {
  control /_test/ds/history-transfers |
    jq -e --arg t "$1" '[.transfers[] | select(.transfer_id == $t) | .stored_through][0] >= 0' >/dev/null
}
