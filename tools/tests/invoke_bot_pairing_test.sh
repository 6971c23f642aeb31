#!/usr/bin/env bash
# Pairing bot hosts through the headless runner against a started testbed. The script opens
# the hosts' pairing requests itself, as a bot host would (fresh keys, the code derived from
# the request, only the code's hash sent): alice previews the echo App by its code typed in
# lower case with a hyphen; a request altered at the service no longer matches its code; she
# creates the bot with #general granted and gets its summary, once the bot's host has
# published its key packages and create_bot has tried to add its device; the group's cap and a request
# past its end are refused with their texts; a further host with a post-quantum id is
# approved and listed, the same after its ML-KEM key was taken out is refused as altered, and
# a new-bot code is no host's.
# Usage: invoke_bot_pairing_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_alice_group
manifest_file=$(dirname "$0")/../../testdata/bots/echo/venlox-app.json
error_of() { jq -r .error <<<"$1"; }

# Opens a pairing request at the service; prints {"code", "request_id"}.
open_request() {  # open_request new_bot|<bot user id> plain|pq
  python3 - "$1" "$2" "$manifest_file" >"$work/open.json" <<'PY'
import base64, hashlib, hmac, json, os, secrets, struct, sys
target, form, manifest_path = sys.argv[1:4]
A = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
b64 = lambda b: base64.b64encode(b).decode()
field = lambda b: struct.pack(">I", len(b)) + b
def hkdf(salt, ikm, info, n):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()[:n]
def word(n): return "".join(secrets.choice(A) for _ in range(n))
ephemeral = os.urandom(32)
kem = None
if form == "pq":
    kem = os.urandom(1184)
    commitment = hashlib.sha256(b"venlox-enrollment-pq-commit-v1" + field(ephemeral) + field(kem)).digest()[:15]
    value = int.from_bytes(commitment, "big")
    suffix = "".join(A[(value >> (5 * (23 - i))) & 31] for i in range(24))
    request_id, device_id = word(26) + "-PQ1-" + suffix, word(26) + "-PQ1-" + suffix
else:
    request_id, device_id = word(26), word(26)
if target == "new_bot":
    account = os.urandom(1312)
    wire_target, tag, value_bytes = {"kind": "new_bot", "account_id_pub": b64(account)}, b"new_bot", account
else:
    wire_target, tag, value_bytes = {"kind": "existing_bot", "bot_user_id": target}, b"existing_bot", target.encode()
ikm = field(ephemeral) + field(device_id.encode()) + field(tag) + field(value_bytes)
code = "".join(A[b & 31] for b in hkdf(b"venlox-bot-pairing-code-salt-v1", ikm, b"venlox-bot-pairing-code-v1", 8))
manifest = open(manifest_path, "rb").read()
request = {"request_id": request_id, "ephemeral_pub": b64(ephemeral), "device_id": device_id,
           "device_name": "rack " + request_id[:4], "target": wire_target, "expires_at": 0,
           "kem_pub": b64(kem) if kem else None,
           "app": {"app_hash": hashlib.sha256(manifest).hexdigest(), "manifest": manifest.decode(),
                   "developer_key": None, "source": None}}
lookup = b64(hashlib.sha256(b"venlox-bot-pairing-lookup-v1" + code.encode()).digest())
json.dump({"body": {"request": request, "code_lookup": lookup, "mldsa_pub": b64(os.urandom(1312)),
                    "platform": "linux"}, "code": code, "request_id": request_id}, sys.stdout)
PY
  local answer
  answer=$(control /v1/bots/pairing/open -H 'content-type: application/json' --data-binary "$(jq -c .body "$work/open.json")")
  jq -e .poll_secret <<<"$answer" >/dev/null || stop_check "the service refused the pairing request: $answer"
  jq -c '{code, request_id, device_id: .body.request.device_id}' "$work/open.json"
}
# The code as a person might type it: lower case, a hyphen after four characters.
typed() { local c; c=$(tr 'A-Z' 'a-z' <<<"$1"); echo "${c:0:4}-${c:4}"; }
edit_request() { control /_test/ds/pairing-edit -H 'content-type: application/json' --data-binary "$1" >/dev/null; }
preview() { batch_as "$alice_data" "$alice" "preview_bot_pairing {\"groupId\":\"$group\",\"code\":\"$1\"}"; }

# ---- the preview ----
echo_pair=$(open_request new_bot plain)
code=$(jq -r .code <<<"$echo_pair")
reply=$(preview "$(typed "$code")")
check "the preview of the code typed as $(typed "$code") shows the echo App (${reply:0:300})" \
  test "$(jq -c '.ok | [.app.manifest.name, .app.widens, (.app.changes | length), (.channels | map(.id))]' <<<"$reply")" \
  = "[\"echo\",false,0,[\"$channel\"]]"
app_hash=$(jq -r .ok.app.appHash <<<"$reply")
manifest_hash=$(jq -r .ok.app.manifestHash <<<"$reply")
check "the App hash is the SHA-256 of its file" test "$app_hash" = "$(sha256sum "$manifest_file" | cut -d' ' -f1)"

altered=$(open_request new_bot plain)
edit_request "{\"request_id\":$(jq .request_id <<<"$altered"),\"set\":{\"ephemeral_pub\":\"$(head -c 32 /dev/urandom | base64)\"}}"
reply=$(preview "$(jq -r .code <<<"$altered")")
check "a request altered at the service no longer matches its code ($reply)" \
  test "$(error_of "$reply")" = "pairing_code_mismatch: the request the server returned does not match this code"
reply=$(preview "ABCDEFG")
check "seven characters are refused before any request ($reply)" \
  test "$(error_of "$reply")" = "pairing_code_mismatch: a pairing code has 8 characters"

# ---- creating the bot ----
create_input() {  # create_input <code> <name>
  jq -nc --arg g "$group" --arg c "$1" --arg n "$2" --arg a "$app_hash" --arg m "$manifest_hash" --arg ch "$channel" \
    '{input: {groupId: $g, code: $c, displayName: $n, appHash: $a, manifestHash: $m,
              grants: {channels: [{id: $ch, name: "general"}], history: 0, events: ["created"]}}}'
}
# While create_bot waits for the new bot's key packages, its host publishes them, as a running
# host would: once the service lists the bot, a stock of one package is seeded for the host's
# device. The package is no real one, so the reconcile that follows cannot add the device;
# create_bot logs that and answers all the same. (Without it create_bot waits out its two
# minutes; the wait's limits are the bot pairing unit tests'.)
listed_bot_of() {  # listed_bot_of <device id>: sets $listed_bot once a bot of the service has that host
  listed_bot=$(world -r --arg d "$1" '[.groups[].bots[]? | select(any(.hosts[]?; .device_id == $d)) | .user_id][0] // empty')
  [ -n "$listed_bot" ]
}
publish_stand_in_package() {  # publish_stand_in_package <device id>
  within 60 listed_bot_of "$1" || return 1
  control /_test/ds/seed -H 'content-type: application/json' --data-binary "$(jq -nc --arg u "$listed_bot" --arg d "$1" \
    --arg kp "$(head -c 600 /dev/urandom | base64 -w0)" --arg r "$(head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
    '{key_packages: [{user_id: $u, device_id: $d, last_resort: [],
                      unclaimed: [{ciphersuite: 82, key_package: $kp, ref_hash: $r, last_resort: null}]}]}')" >/dev/null
}
publish_stand_in_package "$(jq -r .device_id <<<"$echo_pair")" &
publisher=$!
reply=$(batch_as "$alice_data" "$alice" "create_bot $(create_input "$(typed "$code")" "  Echo  ")")
bot=$(jq -r .ok.userId <<<"$reply")
check "the bot's host published its key packages while create_bot waited" wait "$publisher"
check "create_bot found them and tried to add the bot's device" \
  grep -qs "adding bot $bot to $group failed (the sweep retries)\|added bot $bot" "$alice_data"/logs/venlox.log "$(server_dir "$alice_data")"/logs/venlox.log
check "create_bot with #general answers the new bot's summary (${reply:0:300})" \
  test "$(jq -c '.ok | [.groupId, .displayName, .createdBy, .hostCount]' <<<"$reply")" = "[\"$group\",\"Echo\",\"$alice\",1]"
check "the bot's App is approved at sequence 1" \
  test "$(world -r --arg b "$bot" '.groups[].bot_apps[]? | select(.bot_user_id == $b) | .approval.seq')" = 1
reply=$(batch_as "$alice_data" "$alice" "create_bot $(create_input "$code" Echo)")
check "the same code again finds no open request ($reply)" \
  test "$(error_of "$reply")" = "pairing_code_mismatch: no open pairing request has this code"

control /_test/ds/world >"$work/world-now.json"
jq -c --arg g "$group" '{groups: [.groups[] | select(.group.id == $g) | .bot_limit = 1]}' "$work/world-now.json" >"$work/seed.json"
control /_test/ds/seed -H 'content-type: application/json' --data-binary "@$work/seed.json" >/dev/null
second=$(open_request new_bot plain)
reply=$(batch_as "$alice_data" "$alice" "create_bot $(create_input "$(jq -r .code <<<"$second")" Second)")
check "with the cap at 1 a second bot is refused ($reply)" \
  test "$(error_of "$reply")" = "bot_cap_reached: this group already has 1 bots"

# A request opened while the service's clock ran 601 s behind: by the time alice looks it up,
# its 600 s are over.
control /_test/clock -H 'content-type: application/json' --data-binary '{"offset_secs":-601}' >/dev/null
old=$(open_request new_bot plain)
control /_test/clock -H 'content-type: application/json' --data-binary '{"offset_secs":0}' >/dev/null
reply=$(preview "$(jq -r .code <<<"$old")")
check "a request past its end is refused ($reply)" \
  test "$(error_of "$reply")" = "pairing_request_expired: the pairing request has expired"

# ---- further hosts ----
host=$(open_request "$bot" pq)
reply=$(batch_as "$alice_data" "$alice" "add_bot_host {\"botUserId\":\"$bot\",\"code\":\"$(typed "$(jq -r .code <<<"$host")")\"}")
check "add_bot_host answers the new host (${reply:0:300})" \
  test "$(jq -c '.ok | [(.deviceId | test("-PQ1-")), (.name | startswith("rack ")), .platform, .lastSeenAt]' <<<"$reply")" \
  = "[true,true,null,null]"
reply=$(batch_as "$alice_data" "$alice" "get_bot {\"botUserId\":\"$bot\"}")
check "get_bot lists two hosts (${reply:0:300})" test "$(jq -c '.ok | [.hostCount, (.hosts | length)]' <<<"$reply")" = "[2,2]"
check "the host's request holds alice's signed approval" \
  test "$(world -r --arg r "$(jq -r .request_id <<<"$host")" '.bot_pairings[] | select(.request.request_id == $r) | .state')" \
  = host_approved

stripped=$(open_request "$bot" pq)
edit_request "{\"request_id\":$(jq .request_id <<<"$stripped"),\"set\":{\"kem_pub\":null}}"
reply=$(batch_as "$alice_data" "$alice" "add_bot_host {\"botUserId\":\"$bot\",\"code\":\"$(jq -r .code <<<"$stripped")\"}")
check "a post-quantum request served without its ML-KEM key is refused as altered ($reply)" \
  test "$(error_of "$reply")" = "pairing_code_mismatch: the request was altered in transit (Crypto error: the request advertises a post-quantum key but none was served: the request was altered in transit)"
fresh=$(open_request new_bot plain)
reply=$(batch_as "$alice_data" "$alice" "add_bot_host {\"botUserId\":\"$bot\",\"code\":\"$(jq -r .code <<<"$fresh")\"}")
check "a new-bot code is no host's ($reply)" \
  test "$(error_of "$reply")" = "pairing_code_mismatch: this code is for a new bot, not a host"
reply=$(batch_as "$alice_data" "$alice" "get_bot {\"botUserId\":\"$bot\"}")
check "and the bot still has two hosts" test "$(jq -c .ok.hostCount <<<"$reply")" = 2

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
