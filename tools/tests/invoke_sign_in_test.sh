#!/usr/bin/env bash
# Sign-in by e-mail code through the headless runner against a started testbed, the way a
# user does it: the code read from the testbed's mail spool, the whole flow in one
# --batch process (key and token live only in memory until a PIN is set).
# Usage: invoke_sign_in_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
first=$work/first
join "$first"
open_batch "$first"

reply=$(say 'request_otp {"email":"alice@example.test","lang":"en"}')
check "request_otp answers null" test "$reply" = '{"ok":null}'
check "the testbed said the code on its console" grep -q "sign-in code for alice@example.test: [0-9]\{6\}" "$work/testbed.out"
code=$(code_for alice@example.test)
reply=$(say "verify_otp {\"email\":\"alice@example.test\",\"code\":\"$code\"}")
secret_key=$(echo "$reply" | jq -r '.ok.new_secret_key')
user_id=$(echo "$reply" | jq -r '.ok.id')
check "a new Secret Key of the right form ($secret_key)" grep -Eq '^A3(-[0-9A-HJKMNP-TV-Z]{5}){6}$' <<<"$secret_key"
check "no enrollment_required on the first device" test "$(echo "$reply" | jq '.ok | has("enrollment_required")')" = false
reply=$(say 'get_session {}')
check "get_session names the account" test "$(echo "$reply" | jq -r .ok.id)" = "$user_id"
reply=$(say 'get_device_id {}')
device_id=$(jq -r .ok <<<"$reply")

# A wrong code five times, then too many attempts.
say 'request_otp {"email":"bob@example.test"}' >/dev/null
for i in 1 2 3 4 5; do
  reply=$(say 'verify_otp {"email":"bob@example.test","code":"000000x"}')
done
check "a wrong code is otp_invalid" \
  test "$reply" = '{"error":"core_error:otp_invalid: Invalid code. Please check and try again."}'
reply=$(say "verify_otp {\"email\":\"bob@example.test\",\"code\":\"$(code_for bob@example.test)\"}")
check "the sixth try is otp_too_many_attempts" grep -q '"core_error:otp_too_many_attempts: ' <<<"$reply"

# A verify-otp answer naming a user id that could escape the data directory.
say 'request_otp {"email":"mal@example.test"}' >/dev/null
accounts_before=$(cat "$(server_dir "$first")/accounts.json")
control /_test/override -d '{"path":"/v1/auth/verify-otp","times":1,"status":200,"body":{"user_id":"../x","username":"mal","is_new_account":true,"has_identity":false,"session_token":"t","session_expires_at":1}}' >/dev/null
reply=$(say "verify_otp {\"email\":\"mal@example.test\",\"code\":\"$(code_for mal@example.test)\"}")
check "a malformed user_id is refused" \
  test "$reply" = '{"error":"verify-otp returned a malformed user_id (4 bytes); refusing to sign in"}'
check "and nothing is stored" test "$(cat "$(server_dir "$first")/accounts.json")" = "$accounts_before"

# Answers naming a username that is no handle: 3 MiB of it, and one with a bell, an ANSI
# escape and a right-to-left override, are refused with their size; an answer of 50 MiB is
# refused by the request's answer limit before it is held. Nothing is written.
for name in big long controls; do
  python3 - "$name" >"$work/verify-answer.json" <<'PY'
import json, sys
username = {"big": "m" * (50 * 1024 * 1024), "long": "m" * (3 * 1024 * 1024),
            "controls": "mal\u0007\u001b[31m\u202eroot"}[sys.argv[1]]
print(json.dumps({"path": "/v1/auth/verify-otp", "times": 1, "status": 200,
                  "body": {"user_id": "u0badname", "username": username, "is_new_account": True,
                           "has_identity": False, "session_token": "t", "session_expires_at": 1}}))
PY
  case "$name" in
    big) expected='ds_post /v1/auth/verify-otp decode: answer refused: larger than the 4194304 bytes this request accepts' ;;
    long) expected='/v1/auth/verify-otp answered a `username` that is not a handle (3145728 bytes); nothing of the answer was kept' ;;
    controls) expected="/v1/auth/verify-otp answered a \`username\` that is not a handle ($(python3 -c "print(len('mal\u0007\u001b[31m\u202eroot'.encode()))") bytes); nothing of the answer was kept" ;;
  esac
  say 'request_otp {"email":"mal@example.test"}' >/dev/null
  control /_test/override --data-binary "@$work/verify-answer.json" >/dev/null
  reply=$(say "verify_otp {\"email\":\"mal@example.test\",\"code\":\"$(code_for mal@example.test)\"}")
  check "a $name username is refused ($(head -c 200 <<<"$reply"))" test "$reply" = "$(jq -cn --arg e "$expected" '{error: $e}')"
  check "and accounts.json is left as it was" test "$(cat "$(server_dir "$first")/accounts.json")" = "$accounts_before"
  known=$(say 'list_known_accounts {}')
  check "and the known accounts are the same ($(head -c 200 <<<"$known"))" \
    test "$(jq -c '[.ok.accounts[].user_id]' <<<"$known")" = "[\"$user_id\"]"
done

# A first-device sign-in whose registration fails once; the next try in the same process
# registers the device and shows the same Secret Key.
say 'request_otp {"email":"carol@example.test"}' >/dev/null
control /_test/override -d '{"path":"/v1/auth/register-device","times":1,"status":500,"body":"later"}' >/dev/null
reply=$(say "verify_otp {\"email\":\"carol@example.test\",\"code\":\"$(code_for carol@example.test)\"}")
check "the failed registration fails the sign-in" grep -q 'register-device 500' <<<"$reply"
say 'request_otp {"email":"carol@example.test"}' >/dev/null
reply=$(say "verify_otp {\"email\":\"carol@example.test\",\"code\":\"$(code_for carol@example.test)\"}")
check "the repeated sign-in shows a Secret Key" grep -Eq '"new_secret_key":"A3(-[0-9A-HJKMNP-TV-Z]{5}){6}"' <<<"$reply"
close_batch

world=$work/world-now.json
control /_test/ds/world >"$world"
check "the testbed holds a 1312-byte account key" python3 - "$world" "$user_id" <<'PY'
import base64, json, sys
world = json.load(open(sys.argv[1]))
account = [a for a in world["accounts"] if a["user_id"] == sys.argv[2]][0]
sys.exit(0 if len(base64.b64decode(account["account_id_pub"])) == 1312 else 1)
PY
verified_device=$(jq -r 'select(.path == "/v1/auth/verify-otp" and .status == 200) | .body' "$work/testbed/requests.jsonl" | head -1 | jq -r .device_id)
check "one Linux desktop device, the verify-otp body's ($verified_device)" \
  test "$(jq -c --arg u "$user_id" '[.devices[] | select(.user_id == $u) | [.device_id, .name]]' "$world")" = "[[\"$verified_device\",\"Linux desktop\"]]"
check "the device id in force is that one" test "$device_id" = "$verified_device"
carol=$(jq -r '.accounts[] | select(.email == "carol@example.test") | .user_id' "$world")
check "the resumed sign-in registered its device" \
  test "$(jq --arg u "$carol" '[.devices[] | select(.user_id == $u)] | length' "$world")" = 1
log=$(server_dir "$first")/logs/venlox.log
check "the log shows the address masked" grep -q '\*\*\*@example.test' "$log"
check "the log holds no code" bash -c "! grep -q '$code' '$log'"
check "the log holds no Secret Key" bash -c "! grep -q '${secret_key:3:11}' '$log'"

# A second data directory on the account must enrol.
second=$work/second
sign_in_open alice@example.test "$second"
reply=$signed_in
check "a second device gets enrollment_required" test "$(echo "$reply" | jq .ok.enrollment_required)" = true
close_batch

# get_session from accounts.json while the testbed is down, then after it forgot the account
# (the last sign-in in the first directory was carol's).
stop_testbed
reply=$(VENLOX_DATA_DIR=$first "$invoke" get_session '{}' 2>>"$work/offline.err")
echo "offline get_session: $reply"
check "with the testbed down get_session answers from accounts.json" \
  test "$(echo "$reply" | jq -c '[.id, has("enrollment_required")]')" = "[\"$carol\",false]"
start_testbed
control /_test/ds/reset -d '{}' >/dev/null
reply=$(VENLOX_DATA_DIR=$first "$invoke" get_session '{}' 2>>"$work/forgot.err")
echo "get_session after the reset: $reply"
check "once the testbed forgot the account get_session answers null" test "$reply" = null
check "and accounts.json drops it" \
  test "$(jq -c --arg u "$carol" '[([.accounts[] | select(.user_id == $u)] | length), .last_active_user]' "$(server_dir "$first")/accounts.json")" = "[0,\"$user_id\"]"

[ "$failures" -eq 0 ] || { tail -n 20 "$work"/*.err; cat "$(server_dir "$first")/accounts.json"; }
echo "$failures failure(s)"
test "$failures" -eq 0
