#!/usr/bin/env bash
# How much memory opening one large attachment costs the program that opens it. A
# content-keyed object of <MiB> (500 by default: more than a sender may upload, so it is put
# into the testbed's object store directly, past the store's upload limit) is opened by a
# headless runner through get_media_url, the way the page opens an attachment, and then read
# whole from the loopback address it answers. Prints the time get_media_url took, the runner's
# peak resident set (VmHWM, from /proc) after the unlock, after get_media_url and after the
# whole read, and whether the bytes read are the object's plaintext.
# Usage: bench/media_open_rss.sh <venlox-invoke> <venlox-testbed> <media_object_seed> [MiB]
set -uo pipefail
seed=$3
mib=${4:-500}
set -- "$1" "$2"
source "$(cd "$(dirname "$0")/.." && pwd)/tools/tests/testbed_session.sh"

start_testbed
start_store
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")

object=$work/object.enc
reference=$("$seed" "$mib" "$object") || { echo "the seeding program failed"; exit 1; }
hash=$(jq -r .hash <<<"$reference")
sha=$(jq -r .sha256 <<<"$reference")
stored=$work/testbed/objects/venlox-media/media/$hash.enc
mkdir -p "$(dirname "$stored")" && mv "$object" "$stored"
echo "object: $(stat -c %s "$stored") bytes sealed, $(jq -r .size <<<"$reference") of plaintext"

# The runner itself (exec), so that its process id is the one whose memory is read.
coproc OPENER { exec env VENLOX_DATA_DIR="$alice_data" "$invoke" --batch 2>>"$work/opener.err"; }
opener_pid=$OPENER_PID
ask() {
  echo "$1" >&"${OPENER[1]}"
  local reply
  IFS= read -r -t 1800 reply <&"${OPENER[0]}" || reply='{"error":"no answer"}'
  echo "$reply"
}
peak_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 * 1024 / 1e6 }' "/proc/$opener_pid/status"; }

ask 'get_session {}' >/dev/null
ask "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
echo "peak RSS after the unlock: $(peak_mb) MB"
started=$(date +%s.%N)
answer=$(ask "get_media_url {\"r2Key\":\"media/$hash.enc\",\"contentHash\":\"$hash\",\"contentType\":\"video/mp4\",\"sha256\":\"$sha\",\"keyScope\":{\"kind\":\"content\"}}")
ended=$(date +%s.%N)
echo "get_media_url: ${answer:0:160} in $(echo "$ended - $started" | bc) s"
echo "peak RSS after get_media_url: $(peak_mb) MB"
url=$(jq -r '.ok // empty' <<<"$answer")
if [ -n "$url" ]; then
  read_sha=$(curl -sS "$url" | sha256sum | cut -d' ' -f1)
  echo "peak RSS after reading it whole from the address: $(peak_mb) MB"
  check "the address serves the object's plaintext" test "$read_sha" = "$sha"
else
  check "get_media_url answers an address" false
fi
exec {OPENER[1]}>&-
wait "$opener_pid" 2>/dev/null
echo "$failures failure(s)"
test "$failures" -eq 0
