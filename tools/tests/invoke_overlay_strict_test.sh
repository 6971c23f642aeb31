#!/usr/bin/env bash
# The overlay through the headless runner, inside the relays' network namespace: a testbed, four
# relay programs listed in its signed directory, and runners given --server, --server-pin and
# --relay-directory (no server chosen in the data directory, so these stand in for the build's
# own). alice signs in direct: a device with no account has no relay identity yet, so nothing
# can open a circuit for it. Then, in strict mode, she creates a group and sends through the
# relays; two listed relays are pinned as guards; the mode commands answer as the program's do;
# with every relay killed a strict send fails and waits until flush_outbox sends it once, and a
# prefer send goes direct; a revoked guard is replaced; a list below the directory's anchor
# shuts every relay out; a directory failing at start keeps strict closed until the next
# refresh finds it again (a minute later in the program, and between its failed refreshes
# about a minute: the test switch below makes those waits seconds, as the overlay's unit tests
# hold the minute on its own clock).
# Usage: invoke_overlay_strict_test.sh <venlox-invoke> <venlox-testbed> <venlox-relay>
set -uo pipefail
if ! ip -4 addr show dev lo 2>/dev/null | grep -q '198\.18\.0\.2/'; then
  exec "$(dirname "$0")/../../testsupport/in_netns.sh" "$0" "$@"
fi
relay_program=$3
# The room server is not needed here: a third argument tells the session helpers so.
set -- "$1" "$2" none
source "$(dirname "$0")/testbed_session.sh"

start_testbed
pin=$(openssl x509 -in "$work/testbed/cert.pem" -outform der | openssl dgst -sha256 -binary | base64)
directory_url="http://127.0.0.1:$http_port/relay/directory.json"
directory_key=$(jq -r .relay_directory_key "$work/ports.json")
server="https://127.0.0.1:$https_port"

relay_pids=()
start_relay() {  # start_relay <index 0..3>: 198.18.0.(index+2):4433, its line in $work/relay<i>.port
  local i=$1
  rm -f "$work/relay$i.port"
  "$relay_program" --state-dir "$work/relay$i" --listen "198.18.0.$((i + 2)):4433" --port-file "$work/relay$i.port" \
    --directory "$directory_url" --directory-key "$directory_key" --exit-allow 127.0.0.1 \
    >>"$work/relay$i.out" 2>>"$work/relay$i.err" &
  relay_pids[$i]=$!
  within 20 test -s "$work/relay$i.port" || stop_check "relay $i did not start: $(cat "$work/relay$i.err")"
}
start_relays() { for i in 0 1 2 3; do start_relay "$i"; done; }
# Killed only while they run: the exit trap comes after relays already killed, whose ids may
# name other processes by then.
kill_relays() {
  local pid
  signal_jobs KILL "${relay_pids[@]}"
  for pid in "${relay_pids[@]}"; do wait "$pid" 2>/dev/null; done
  return 0
}
trap 'close_runner; kill_relays; stop_testbed; [ -n "${VENLOX_CHECK_KEEP:-}" ] || rm -rf "$work"' EXIT
start_relays
listed=$(for i in 0 1 2 3; do jq -c '{addr, cert_b64}' "$work/relay$i.port"; done | jq -sc .)
listed_addrs=$(jq -c '[.[].addr]' <<<"$listed")
# directory <anchor seq>: the four relays listed, the revocation list anchored at that seq.
directory() {
  control /_test/relay-directory -H 'content-type: application/json' \
    -d "{\"relays\":$listed,\"peers\":[],\"ttl_secs\":3600,\"anchor\":{\"seq\":$1,\"path\":\"revocations.json\"},\"hybrid\":false}" |
    grep -q '"ok"' || stop_check "the testbed refused the directory"
}
revocations() {  # revocations <seq> <revoked entries as a JSON list>
  control /_test/relay-revocations -H 'content-type: application/json' \
    -d "{\"seq\":$1,\"ttl_secs\":3600,\"revoked\":$2}" | grep -q '"ok"' || stop_check "the testbed refused the revocation list"
}
directory 1
# Each relay's first pass found nothing listed; restarted, its first pass finds all four.
kill_relays
start_relays

export VENLOX_CLIENT_POLICY_URL_OVERRIDE="http://127.0.0.1:$http_port/dev/client-policy.json"
export VENLOX_TEST_OVERLAY_RETRY_SECONDS=2
alice_data=$work/alice
log_text() { cat "$alice_data"/logs/* 2>/dev/null; }
# The query tells the runner's directory fetches from the relays' own in the testbed's log.
runner_args=(--server "$server" --server-pin "$pin" --relay-directory "$directory_url?from=runner"
  --relay-directory-key "$directory_key")
# open_runner <mode>: one runner in that overlay mode, its batch open with alice unlocked (once
# she has signed in); `say` sends it a line and answers the reply.
open_runner() {
  coproc BATCH { VENLOX_OVERLAY=$1 VENLOX_DATA_DIR=$alice_data exec "$invoke" "${runner_args[@]}" --batch 2>>"$batch_err"; }
  if [ -n "${alice:-}" ]; then
    say 'get_session {}' >/dev/null
    say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
  fi
}
close_runner() { [ -n "${BATCH_PID:-}" ] || return 0; exec {BATCH[1]}>&-; wait "$BATCH_PID" 2>/dev/null; BATCH_PID=; }

# Signing in, direct: the relay handshake is signed by an account key this device does not
# have until initialize_identity has made and published it.
open_runner off
say 'request_otp {"email":"alice@example.test"}' >/dev/null
# (Replies are read into a variable first: a pipe's side would run without the batch's pipes.)
reply=$(say "verify_otp {\"email\":\"alice@example.test\",\"code\":\"$(code_for alice@example.test)\"}")
alice=$(jq -r .ok.id <<<"$reply")
say 'set_pin {"newPin":"1234"}' >/dev/null
reply=$(say "initialize_identity {\"userId\":\"$alice\"}")
close_runner
check "alice signed in and published her identity ($reply)" grep -q '"ok"' <<<"$reply"

directory_fetches() {
  control /_test/requests | jq '[.[] | select(.path == "/relay/directory.json" and (.query | tostring | contains("from=runner")))] | length'
}
relay_stat() { jq -r ".$2 // 0" "$work/relay$1/stats.json" 2>/dev/null || echo 0; }
stat_sum() { local sum=0 i; for i in 0 1 2 3; do sum=$((sum + $(relay_stat "$i" "$1"))); done; echo "$sum"; }
past_ns() { [ "$(date +%s%N)" -ge "$1" ]; }
# A relay writes its counters once more as SIGTERM stops it: read after a stop, they are final.
relay_ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
stop_relay() {  # stop_relay <index>
  local pid=${relay_pids[$1]}
  stop_jobs "$pid"
  within 30 relay_ended "$pid" || stop_check "relay $1 did not stop on SIGTERM"
  wait "$pid" 2>/dev/null
}
stop_relays() { for i in 0 1 2 3; do stop_relay "$i"; done; }
pinned_addrs() { jq -c '[.guards[].addr] | sort' "$alice_data/overlay-guards.json" 2>/dev/null || echo '[]'; }
relay_index_of() { local i; for i in 0 1 2 3; do [ "$(jq -r .addr "$work/relay$i.port")" = "$1" ] && echo "$i"; done; }
send_line() {  # send_line <content> [<message id>]
  local id=${2:+,\"messageId\":\"$2\"}
  echo "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"$1\",\"attachments\":[]$id}"
}
new_id() { VENLOX_DATA_DIR=$alice_data "$invoke" "${runner_args[@]}" new_message_id 2>>"$batch_err" | jq -r .; }
envelopes_of() { control "/_test/ds/envelopes?conversation_id=$channel" | jq --arg id "$1" '[.envelopes[] | select(.id == $id)] | length'; }
sent_once() { test "$(envelopes_of "$1")" = 1; }

# Strict: the group, the mode commands, a message through the relays.
open_runner strict
reply=$(say 'get_overlay_mode {}')
check "get_overlay_mode answers strict ($reply)" test "$reply" = '{"ok":"strict"}'
reply=$(say "create_group {\"name\":\"Crew\",\"ownerId\":\"$alice\",\"createDefaultTextChannel\":true}")
group=$(jq -r .ok.id <<<"$reply")
check "the group was created through the overlay ($reply)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$group"
reply=$(say "list_user_groups_with_channels {\"userId\":\"$alice\"}")
channel=$(jq -r --arg g "$group" '.ok[] | select(.id == $g) | .channels[0].id' <<<"$reply")
check "with its default channel ($channel)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"
reply=$(say "$(send_line 'through the relays')")
check "the strict send is sent ($reply)" test "$(jq -r .ok.content <<<"$reply")" = 'through the relays'
check "the envelope reached the service" sent_once "$(jq -r .ok.id <<<"$reply")"
fetches=$(directory_fetches)
check "the runner fetched the directory at start ($fetches)" test "$fetches" -ge 1
reply=$(say 'set_overlay_mode {"mode":"PREFER"}')
check "set_overlay_mode PREFER answers null ($reply)" test "$reply" = '{"ok":null}'
check "the running mode is then prefer" test "$(say 'get_overlay_mode {}')" = '{"ok":"prefer"}'
reply=$(say 'set_overlay_mode {"mode":"sideways"}')
check "an unknown mode is refused with its text ($reply)" \
  test "$reply" = '{"error":"Config error: invalid overlay mode sideways (expected off | prefer | strict)"}'
check "and changes nothing" test "$(say 'get_overlay_mode {}')" = '{"ok":"prefer"}'
check "switching to prefer fetched no directory" test "$(directory_fetches)" = "$fetches"
close_runner

stop_relays
guards=$(pinned_addrs)
check "overlay-guards.json pins two listed relays ($guards)" \
  test "$(jq --argjson l "$listed_addrs" 'length == 2 and all(.[]; . as $a | $l | index($a))' <<<"$guards")" = true
check "the requests left the overlay at exit relays ($(stat_sum exits) exits)" test "$(stat_sum exits)" -ge 1
# Four listed relays give guard-and-exit paths: every circuit enters at a pinned guard, which
# extends it, and leaves at the exit, which connects; no circuit leaves at its first hop.
extends_elsewhere=0
for i in 0 1 2 3; do
  jq -e --arg a "$(jq -r .addr "$work/relay$i.port")" 'index($a)' <<<"$guards" >/dev/null ||
    extends_elsewhere=$((extends_elsewhere + $(relay_stat "$i" extends)))
done
check "only the pinned guards extended circuits ($extends_elsewhere elsewhere)" test "$extends_elsewhere" = 0
check "each exit came behind a guard's extend ($(stat_sum exits) exits, $(stat_sum extends) extends)" \
  test "$(stat_sum exits)" = "$(stat_sum extends)"

# Every relay killed: strict fails and the message waits; back, flush_outbox sends it once.
kill_relays
id=$(new_id)
open_runner strict
reply=$(say "$(send_line 'held back' "$id")")
check "with every relay down the strict send fails ($reply)" grep -q '"error"' <<<"$reply"
check "nothing of it reached the service" test "$(envelopes_of "$id")" = 0
close_runner
start_relays
open_runner strict
reply=$(say 'flush_outbox {}')
close_runner
check "flush_outbox after the relays are back answers ($reply)" grep -q '"ok"' <<<"$reply"
check "the held message was sent once" within 20 sent_once "$id"
# With every relay down again, prefer goes direct.
kill_relays
prefer_id=$(new_id)
open_runner prefer
reply=$(say "$(send_line 'direct when no relay answers' "$prefer_id")")
# Each dead relay may take its whole dial time before the pool backs it off, which on a loaded
# machine can outlast the first request's connect limit; the message then waits in the outbox
# and a flush, with the relays backed off, sends it direct.
prefer_went_direct() {
  local until=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$until" ]; do
    sent_once "$prefer_id" && return 0
    say 'flush_outbox {}' >/dev/null
  done
  sent_once "$prefer_id"
}
check "with every relay down the prefer message reaches the service once (first answer $reply)" prefer_went_direct
close_runner
start_relays

# The first pinned guard revoked by its certificate's hash: the next runner's first connect
# replaces its pin, and no stream reaches it afterwards.
revoked_addr=$(jq -r '.guards[0].addr' "$alice_data/overlay-guards.json")
kept_addr=$(jq -r '.guards[1].addr' "$alice_data/overlay-guards.json")
revoked=$(relay_index_of "$revoked_addr")
revocations 2 "[{\"cert_sha256_b64\":$(jq '.guards[0].cert_sha256_b64' "$alice_data/overlay-guards.json")}]"
directory 2
# The relays started afresh after the prefer runner closed and no runner has run since: the
# revoked relay's count of streams starts at zero here.
open_runner strict
reply=$(say "$(send_line 'past the revoked guard')")
check "a strict send after the revocation is sent ($reply)" test "$(jq -r .ok.content <<<"$reply")" = 'past the revoked guard'
for n in 1 2 3; do say "$(send_line "again $n")" >/dev/null; done
close_runner
guards=$(pinned_addrs)
check "the revoked guard lost its pin, the other kept it ($guards)" \
  test "$(jq --arg r "$revoked_addr" --arg k "$kept_addr" 'length == 2 and (index($r) | not) and (index($k) != null)' <<<"$guards")" = true
stop_relay "$revoked"
check "no stream reached the revoked relay ($(relay_stat "$revoked" streams) streams)" \
  test "$(relay_stat "$revoked" streams)" = 0
start_relay "$revoked"

# An anchor asking for seq 7 while the list is at 6: no relay is admitted, strict fails.
revocations 6 '[]'
directory 7
open_runner strict
reply=$(say "$(send_line 'below the anchor')")
close_runner
check "with the list below the anchor the strict send fails ($reply)" grep -q '"error"' <<<"$reply"
check "the log says the list was rejected" grep -q '\[overlay\] revocation list unusable (revocation list rejected: ' <(log_text)
revocations 7 '[]'

# The directory answering 500 at start: strict stays on, closed, until a refresh finds it
# again (after /_test/reset ends the fault); until then each refresh fails as the first fetch did.
control /_test/override -H 'content-type: application/json' \
  -d '{"path":"/relay/directory.json","status":500,"body":"down"}' >/dev/null
open_runner strict
reply=$(say 'get_overlay_mode {}')
check "with the directory failing at start the mode is still strict ($reply)" test "$reply" = '{"ok":"strict"}'
check "the log names the failed first fetch" \
  grep -q '\[overlay\] initial directory fetch failed, fail-closed until refresh: directory fetch failed: ' <(log_text)
id=$(new_id)
reply=$(say "$(send_line 'after the refresh' "$id")")
check "the strict send fails meanwhile ($reply)" grep -q '"error"' <<<"$reply"
control /_test/reset -X POST >/dev/null
flushed_and_sent() { say 'flush_outbox {}' >/dev/null; sent_once "$id"; }
check "after the reset the first refresh restores sending" within 120 flushed_and_sent
close_runner

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
