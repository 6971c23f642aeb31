#!/usr/bin/env bash
# The run command's own claim key: made at the first run in a private folder, kept after it, a
# real Ed25519 pair (the public half is the seed's), never the fixture key in the tree, and the
# key the stand-in relay signs with when the run hands it the seed.
# Usage: run_claim_key_test.sh <venlox-testbed-discord>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/tests/within.sh"
relay=$1
work=$(mktemp -d)
relay_pid=
trap '[ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
padded() { local s=$1; while [ $((${#s} % 4)) -ne 0 ]; do s="$s="; done; printf '%s' "$s"; }
# The public half of a seed, through a PKCS#8 key made around it.
public_of() {
  { printf '\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20'; padded "$1" | basenc --base64url -d; } |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | basenc --base64url -w0 | tr -d '='
}
mode_of() { stat -c %a "$1"; }

first=$(bash "$root/scripts/run_claim_key.sh" "$work/keys")
seed=$(head -n 1 "$work/keys/dev-1.seed")
check "it prints the public half it keeps" test "$first" = "$(head -n 1 "$work/keys/dev-1.pub")"
check "the public half is 32 bytes of unpadded base64url" grep -Eqx '[A-Za-z0-9_-]{43}' <<<"$first"
check "the seed is 32 bytes of unpadded base64url" grep -Eqx '[A-Za-z0-9_-]{43}' <<<"$seed"
check "the public half is the seed's" test "$(public_of "$seed")" = "$first"
check "it is not the fixture key" test "$first" != "$(head -n 1 "$root/testdata/discord/dev-1.pub")"
check "the folder is this user's alone" test "$(mode_of "$work/keys")" = 700
check "the seed is this user's alone" test "$(mode_of "$work/keys/dev-1.seed")" = 600
check "nothing else is left in the folder" test "$(ls "$work/keys" | tr '\n' ' ')" = "dev-1.pub dev-1.seed "
check "a later run keeps the key" test "$(bash "$root/scripts/run_claim_key.sh" "$work/keys")" = "$first"
check "another install makes another key" test "$(bash "$root/scripts/run_claim_key.sh" "$work/other")" != "$first"
rm "$work/keys/dev-1.pub"
again=$(bash "$root/scripts/run_claim_key.sh" "$work/keys")
check "a pair left half made is made again" test "$(public_of "$(head -n 1 "$work/keys/dev-1.seed")")" = "$again"
# The stand-in relay given the run's seed signs attestations that the run's public half verifies
# (and the fixture key does not).
"$relay" --state-dir "$work/relay" --port-file "$work/relay.json" --claim-seed "$work/keys/dev-1.seed" \
  >/dev/null 2>"$work/relay.err" &
relay_pid=$!
within 30 test -s "$work/relay.json" || { cat "$work/relay.err" >&2; echo "FAILED: the relay reported no port" >&2; exit 1; }
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/relay.json")
curl -sk --max-time 10 -X POST "$url/_test/discord/claim-as" -H 'content-type: application/json' \
  --data-binary '{"discord_user_id":"77"}' >/dev/null
nonce=$(printf 'A%.0s' $(seq 1 43))
location=$(curl -sk --max-time 10 -o /dev/null -w '%{redirect_url}' "$url/claim/start?n=$nonce&ret=4000")
attestation=${location#*&attestation=}
{ printf 'venlox-discord-claim-attestation-v1\0'; padded "${attestation%%.*}" | basenc --base64url -d; } >"$work/signed"
padded "${attestation#*.}" | basenc --base64url -d >"$work/signature"
verifies_with() {  # verifies_with <public half>
  { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; padded "$1" | basenc --base64url -d; } >"$work/public.der"
  openssl pkeyutl -verify -pubin -inkey "$work/public.der" -keyform DER -rawin -in "$work/signed" \
    -sigfile "$work/signature" >/dev/null 2>&1
}
check "the relay sends the browser back with an attestation ($location)" test "$attestation" != "$location"
check "signed with the run's key" verifies_with "$again"
refused_by() { ! verifies_with "$1"; }
check "not with the fixture key" refused_by "$(head -n 1 "$root/testdata/discord/dev-1.pub")"

# The run command configures its build with this key and gives the stand-in relay its seed.
run=$root/scripts/run.sh
check "the run build is not configured with the fixture key" bash -c "! grep -q 'testdata/discord/dev-1' '$run'"
check "the run build is configured with the run's key" grep -q 'claim_key=$(bash scripts/run_claim_key.sh' "$run"
check "the stand-in relay of a run signs with the run's seed" grep -q -- '--claim-seed "$claim_key_dir/dev-1.seed"' "$run"
[ "$failures" = 0 ] && echo "run_claim_key: all checks passed"
exit "$failures"
