#!/usr/bin/env bash
# Realtime rooms end to end: two runner processes (alice and bob, both in alice's group)
# subscribe and join their rooms on the testbed's stand-in room server, and each prints what
# the other does as events: presence on joining, bob's typing, his activity going false, his
# leaving. A notice the service publishes into alice's inbox reaches her; the same notice
# published by bob into the group is not believed. The room server killed and restarted, at
# once or after a long outage, is reconnected by both. carol, who is not in the group, gets no token
# for it and so never shows up in the room.
# Usage: invoke_realtime_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
set -uo pipefail
sfu=$3
source "$(dirname "$0")/testbed_session.sh"

sfu_pid=
stop_all() { stop_jobs "$sfu_pid"; stop_testbed; rm -rf "$work"; }
trap 'exec {alice_in}>&- {bob_in}>&- 2>/dev/null; stop_all' EXIT

start_with_alice_group
# The room server keeps its port in the testbed's folder, so a restart listens where it did.
# A restart must not hold the runners' input pipes open (they would never see their end).
run_sfu() {
  rm -f "$work/sfu.json"
  (
    if [ -n "${alice_in:-}" ]; then exec {alice_in}>&- {bob_in}>&-; fi
    exec "$sfu" --state-dir "$work/testbed" --port-file "$work/sfu.json" >>"$work/sfu.out" 2>>"$work/sfu.err"
  ) &
  sfu_pid=$!
  within 10 test -s "$work/sfu.json" || true
  [ -s "$work/sfu.json" ] || { echo "the room server did not start"; cat "$work/sfu.err"; exit 1; }
}
run_sfu
sfu_url=$(jq -r .url "$work/sfu.json")
sfu_port=$(jq -r .port "$work/sfu.json")
sfu_control() { curl -sSk "https://127.0.0.1:$sfu_port$1" "${@:2}"; }
control /_test/ds/seed -H 'content-type: application/json' --data-binary "{\"livekit_url\":\"$sfu_url\"}" >/dev/null

bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
seed_group_member "$group" "$bob" bob member
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")

# Each runner reads its lines from a pipe the script keeps open, and writes to a file.
mkfifo "$work/alice.in" "$work/bob.in"
VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
VENLOX_DATA_DIR=$bob_data "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_pid=$!
exec {bob_in}>"$work/bob.in"
to_alice() { printf '%s\n' "$@" >&"$alice_in"; }
to_bob() { printf '%s\n' "$@" >&"$bob_in"; }
presence() {  # presence <user> <present> <active>
  echo ".type == \"presence_changed\" and .user_id == \"$1\" and .room_id == \"$group\" and .present == $2 and .active == $3"
}

start_session() {  # start_session <to_...> <user> <rooms json>
  $1 'get_session {}' "unlock {\"userId\":\"$2\",\"pin\":\"1234\"}" 'subscribe_realtime {"onEvent":1}' \
    "connect_rooms {\"roomIds\":$3,\"userId\":\"$2\",\"username\":\"x\"}"
}
start_session to_alice "$alice" "[\"$group\",\"inbox-$alice\"]"
start_session to_bob "$bob" "[\"$group\",\"inbox-$bob\"]"

check "alice sees bob present and active" saw "$work/alice.out" "$(presence "$bob" true true)"
check "bob sees alice present and active" saw "$work/bob.out" "$(presence "$alice" true true)"

# Typing goes out lossy, and bob's first publish opens his sending connection, so a signal may
# be lost while it opens; as the interface does while the user types, bob repeats it.
typing=".type == \"typing\" and .user_id == \"$bob\" and .channel_id == \"$channel\" and .is_typing == true"
typed() {
  local try
  for try in 1 2 3 4 5 6; do
    to_bob "publish_typing {\"roomId\":\"$group\",\"channelId\":\"$channel\",\"userId\":\"$bob\",\"isTyping\":true}"
    bob_lines=$((bob_lines + 1))
    saw "$work/alice.out" "$typing" 30 && return 0
  done
  return 1
}
bob_lines=4
check "bob's typing reaches alice with his id" typed

to_bob 'set_presence_active {"active":false}'
bob_lines=$((bob_lines + 1))
check "bob turning inactive reaches alice" saw "$work/alice.out" "$(presence "$bob" true false)"

# The service's notice into alice's inbox is hers; bob sending the same into the group is not.
sent=$(sfu_control /_test/sfu/send -H 'content-type: application/json' \
  --data-binary "{\"room\":\"inbox-$alice\",\"payload\":{\"type\":\"profile_changed\",\"user_id\":\"u-service\"}}")
check "the service's notice is delivered ($sent)" test "$(jq -r .delivered <<<"$sent")" = true
check "and reaches alice" saw "$work/alice.out" '.type == "profile_changed" and .user_id == "u-service"'
# bob's participant is the one that just wrote "active" = "0".
bob_identity=$(sfu_control /_test/sfu/rooms | jq -r --arg g "$group" \
  '.rooms[] | select(.name == $g) | .participants[] | select(.attributes.active == "0") | .identity')
check "bob's participant carries active 0 ($bob_identity)" grep -q '^d-' <<<"$bob_identity"
forged=$(sfu_control /_test/sfu/send -H 'content-type: application/json' \
  --data-binary "{\"room\":\"$group\",\"identity\":\"$bob_identity\",\"payload\":{\"type\":\"profile_changed\",\"user_id\":\"u-forged\"}}")
# Delivered to alice's connection, so her not showing it later is her choice, not a lost packet.
check "bob's forged notice reaches the room ($forged)" test "$(jq -r .delivered <<<"$forged")" = true

# After <n>-th reconnect event of the group's room in <file>: did <user>'s presence follow it?
reconnected_then_present() { file_holds "$1" reconnected_then_present_now "$@"; }  # <file> <user> <n>
reconnected_then_present_now() {
  jq -e -s --arg g "$group" --arg u "$2" --argjson n "$3" '
    [.[] | select(has("event")) | .event] as $e
    | ([$e | to_entries[] | select(.value.type == "realtime_reconnected" and .value.room_id == $g) | .key] | .[$n - 1]) as $at
    | $at != null and ([$e[$at:][] | select(.type == "presence_changed" and .user_id == $u and .room_id == $g and .present)] | length > 0)' \
    "$1" >/dev/null 2>&1
}

# The room server is killed and back within two seconds: both runners reconnect the group's
# room and see each other again. Rooms that lived under 10 s wait 30 s before they try again,
# so the rooms are first given those 10 s.
sleep 12
kill -9 "$sfu_pid"; wait "$sfu_pid" 2>/dev/null
sleep 1
run_sfu
check "it listens on the same port again" test "$(jq -r .port "$work/sfu.json")" = "$sfu_port"
check "alice reconnects the group's room and sees bob again" within 20 reconnected_then_present "$work/alice.out" "$bob" 1
check "bob reconnects the group's room and sees alice again" within 20 reconnected_then_present "$work/bob.out" "$alice" 1

# A long outage: in each runner one room probes the server while the other waits for it. The
# server stays down until both runners have logged that (the probing room's back-off, from 5 s,
# takes about 15 s to fail twice), 60 s at most.
# The rooms first stay up long enough (10 s) for their back-off to start again at 5 s.
sleep 12
# Only what the runners log during this outage counts, not the lines of the short restart before.
alice_from=$(($(wc -l <"$work/alice.err") + 1)); bob_from=$(($(wc -l <"$work/bob.err") + 1))
kill -9 "$sfu_pid"; wait "$sfu_pid" 2>/dev/null
outage_logged() {
  local who from_var
  for who in alice bob; do
    from_var=${who}_from
    tail -n +"${!from_var}" "$work/$who.err" >"$work/$who.outage.err"
    grep -q 'SFU down, waiting for the probe' "$work/$who.outage.err" || return 1
    [ "$(grep -c 'reconnect failed for room' "$work/$who.outage.err")" -ge 2 ] || return 1
  done
}
within 60 outage_logged
for who in alice bob; do
  from_var=${who}_from
  tail -n +"${!from_var}" "$work/$who.err" >"$work/$who.outage.err"
  check "$who: a room waits for the probe while the server is down" grep -q 'SFU down, waiting for the probe' "$work/$who.outage.err"
  check "$who: the probing room's attempts fail meanwhile" test "$(grep -c 'reconnect failed for room' "$work/$who.outage.err")" -ge 2
done
run_sfu
check "after the outage alice reconnects and sees bob again" within 60 reconnected_then_present "$work/alice.out" "$bob" 2
check "after the outage bob reconnects and sees alice again" within 60 reconnected_then_present "$work/bob.out" "$alice" 2

to_bob "connect_rooms {\"roomIds\":[],\"userId\":\"$bob\",\"username\":\"bob\"}"
bob_lines=$((bob_lines + 1))
check "bob leaving reaches alice as absent" saw "$work/alice.out" "$(presence "$bob" false true)"
check "a notice bob published as the service's is not believed" \
  test "$(jq -s '[.[] | select(.event.user_id == "u-forged")] | length' "$work/alice.out")" -eq 0

# carol is refused a token for the group and never joins it; her own inbox she does join.
batch_as "$carol_data" "$carol" \
  "connect_rooms {\"roomIds\":[\"$group\",\"inbox-$carol\"],\"userId\":\"$carol\",\"username\":\"carol\"}" 'wait 10' \
  >"$work/carol.out" &
carol_pid=$!
members_of() { sfu_control /_test/sfu/rooms | jq --arg r "$1" '[.rooms[] | select(.name == $r) | .participants[]] | length'; }
inbox_holds_one() { [ "$(members_of "inbox-$carol")" = 1 ]; }
within 10 inbox_holds_one || true
check "carol is in her own inbox room" test "$(members_of "inbox-$carol")" -eq 1
check "the group's room holds alice alone" test "$(members_of "$group")" -eq 1
wait "$carol_pid"
check "carol's connect_rooms answers null ($(head -n 1 "$work/carol.out"))" test "$(head -n 1 "$work/carol.out")" = '{"ok":null}'
check "her token error is logged with 403" \
  grep -Eq "\[realtime\] token error for room $group: .*403" <(find "$carol_data" -name 'venlox.log*' -print0 | xargs -0 cat)

# Both runners end once their input ends; each line they were given was answered.
to_alice 'wait 1'
exec {alice_in}>&- {bob_in}>&-
wait "$alice_pid" "$bob_pid"
check "alice answered every line" test "$(jq -s '[.[] | select(has("ok") or has("error"))] | length' "$work/alice.out")" -eq 5
check "bob answered every line" test "$(jq -s '[.[] | select(has("ok") or has("error"))] | length' "$work/bob.out")" -eq "$bob_lines"

echo "$failures failure(s)"
test "$failures" -eq 0
