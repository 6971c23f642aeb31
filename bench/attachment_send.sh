#!/usr/bin/env bash
# How long the largest attachment (104 MiB) takes from send_message to the message sent,
# through one batch runner against a started testbed and its object store: alice signs up,
# makes a group, and sends a file of random bytes (which does not compress) <runs> times in
# the ring-keyed and then the content-keyed format, each a new file. Prints each send's wall
# time as the runner's reply came back, and the machine's load. Goal: under 3 s.
# Usage: bench/attachment_send.sh <venlox-invoke> <venlox-testbed> [<runs>]
set -uo pipefail
runs=${3:-3}
source "$(dirname "$0")/../tools/tests/testbed_session.sh"

start_testbed
start_store
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
new_group_with_channel "$alice_data" "$alice"

big=$work/big.bin
coproc BATCH { VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$big" 2>>"$batch_err"; }
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null

for shared in false true; do
  # A switch the testbed refuses (or a path it does not serve) would time every send in the
  # other format: the run stops instead.
  switched=$(control /_test/deployment -f -H 'content-type: application/json' \
    --data-binary "{\"attachments_shared\":$shared}") && [ "$(jq -r .ok <<<"$switched")" = true ] ||
    { echo "FAIL: the testbed refused attachments_shared=$shared: $switched" >&2; exit 1; }
  for run in $(seq 1 "$runs"); do
    head -c 109051904 /dev/urandom >"$big"
    id=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$batch_err" | jq -r .)
    line="send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"big\",\"messageId\":\"$id\",\"attachments\":[{\"path\":\"$big\",\"filename\":\"big.bin\",\"contentType\":\"application/octet-stream\"}]}"
    began=$(date +%s.%N)
    reply=$(say "$line")
    ended=$(date +%s.%N)
    sent=$(jq -r 'if .ok.id then "sent" else (.error // "no reply") end' <<<"$reply" 2>/dev/null)
    printf 'shared=%s run %d: %.2f s (%s)\n' "$shared" "$run" "$(echo "$ended - $began" | bc)" "$sent"
  done
done
close_batch
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
