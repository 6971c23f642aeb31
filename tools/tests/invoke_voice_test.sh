#!/usr/bin/env bash
# Voice calls end to end: two runner processes (alice, whose microphone plays 440 Hz, and bob,
# 660 Hz, each on a private PulseAudio server) join the voice channel of alice's group on the
# stand-in room server, and each speaker carries the other's tone. bob, joining second, is told
# alice is there, and hears her speak and her band levels. A member added to the group moves
# both calls to the new epoch's key while the tones go on. The room server killed and back
# within two seconds is reconnected by both; a deleted room ends both calls. The join's
# failures: a "call-" room without a counterparty, carol who is not a member, and a room
# server slower than the join's 20 s. After leaving, the join's timings stay, the microphone has no client
# and the room server lists nobody.
# Usage: invoke_voice_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
set -uo pipefail
command -v pulseaudio >/dev/null && command -v parec >/dev/null || { echo "no PulseAudio here"; exit 77; }
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/voice_pulse.sh"

trap 'exec {alice_in}>&- {bob_in}>&- 2>/dev/null; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

start_voice_world
jq_true() { jq -e "$@" >/dev/null; }

start_pulse alice 440
start_pulse bob 660
mkfifo "$work/alice.in" "$work/bob.in"
env "$(pulse_env alice)" VENLOX_DATA_DIR="$alice_data" "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
env "$(pulse_env bob)" VENLOX_DATA_DIR="$bob_data" "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_pid=$!
exec {bob_in}>"$work/bob.in"
to_alice() { printf '%s\n' "$@" >&"$alice_in"; }
to_bob() { printf '%s\n' "$@" >&"$bob_in"; }
# The microphone's processing with the signal left as it is (the tones are measured).
apm=$apm_off
join_line() {  # join_line <user> <name>
  echo "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$1\",\"displayName\":\"$2\",\"audioProcessing\":$apm,\"groupId\":\"$group\"}"
}

to_alice 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" 'subscribe_voice_events {"onEvent":1}' "$(join_line "$alice" alice)"
check "alice joins ($(answer "$work/alice.out" 4))" test "$(answer "$work/alice.out" 4)" = '{"ok":null}'
to_bob 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" 'subscribe_voice_events {"onEvent":1}' "$(join_line "$bob" bob)"
check "bob joins ($(answer "$work/bob.out" 4))" test "$(answer "$work/bob.out" 4)" = '{"ok":null}'

check "alice's speaker carries bob's 660 Hz" heard alice 660
check "bob's speaker carries alice's 440 Hz" heard bob 440
check "bob is told alice is there" saw "$work/bob.out" ".type == \"participant_joined\" and (.identity | startswith(\"voice-$alice\"))"
check "bob hears alice speak" saw "$work/bob.out" ".type == \"speaking_started\" and (.identity | startswith(\"voice-$alice\"))"
check "bob gets band levels" saw "$work/bob.out" '.type == "audio_bands" and (.levels | length > 0)'

# A member joins the group mid-call: both calls move to the new epoch's key and the tones go on.
dave_data=$work/dave
dave=$(enrol dave@example.test "$dave_data")
# alice's runner makes the group's commits, as the interface would in the call.
to_alice "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$dave\"}"
answer "$work/alice.out" 5 >/dev/null
invite=$(batch_as "$dave_data" "$dave" "get_pending_invites {\"userId\":\"$dave\"}" | jq -r '.ok[0].id')
batch_as "$dave_data" "$dave" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$dave\"}" >/dev/null
to_alice "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}"
to_bob "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$bob\"}"
rotated='.type == "voice_e2ee_key_rotated" and .epoch == 3 and .key_index == 3'
check "alice's call moves to epoch 3" saw "$work/alice.out" "$rotated"
check "bob's call moves to epoch 3" saw "$work/bob.out" "$rotated"
check "after the rotation alice still hears bob" heard alice 660
check "after the rotation bob still hears alice" heard bob 440

# The room server killed and back within two seconds: both calls reconnect and the tones return.
kill -9 "$sfu_pid"; wait "$sfu_pid" 2>/dev/null
sleep 1
# The restarted server must not hold the runners' input pipes open (they would never end).
rm -f "$work/sfu-ports.json"
( exec {alice_in}>&- {bob_in}>&-
  exec "$sfu" --state-dir "$work/testbed" --port-file "$work/sfu-ports.json" >>"$work/sfu.out" 2>>"$work/sfu.err" ) &
sfu_pid=$!
within 10 test -s "$work/sfu-ports.json" || true
check "the room server listens on its port again" test "$(jq -r .port "$work/sfu-ports.json")" = "$sfu_port"
reconnected_after_attempt_1() { file_holds "$1" reconnected_after_attempt_1_now "$1"; }
reconnected_after_attempt_1_now() {  # <file>: "reconnecting" with attempt 1, later "reconnected"
  jq -e -s '[.[] | select(has("event")) | .event] as $e
    | ([$e | to_entries[] | select(.value.type == "reconnecting" and .value.attempt == 1) | .key] | first) as $at
    | $at != null and ([$e[$at:][] | select(.type == "reconnected")] | length > 0)' "$1" >/dev/null 2>&1
}
check "alice reconnects (attempt 1, then reconnected)" within 30 reconnected_after_attempt_1 "$work/alice.out"
check "bob reconnects (attempt 1, then reconnected)" within 30 reconnected_after_attempt_1 "$work/bob.out"
check "after the restart alice hears bob again" heard alice 660
check "after the restart bob hears alice again" heard bob 440

# The room deleted: both calls end with the reason and do not reconnect.
reconnects_of() { jq -s '[.[] | select(.event.type == "reconnecting")] | length' "$1"; }
reconnects_before=$(reconnects_of "$work/alice.out")
sfu_control /_test/sfu/delete-room -H 'content-type: application/json' --data-binary "{\"room\":\"$voice\"}" >/dev/null
deleted='.type == "disconnected" and .error == {"kind":"internal","detail":"disconnected: RoomDeleted"}'
check "alice's call ends with RoomDeleted" saw "$work/alice.out" "$deleted"
check "bob's call ends with RoomDeleted" saw "$work/bob.out" "$deleted"
sleep 2
check "and it does not reconnect" test "$(reconnects_of "$work/alice.out")" -eq "$reconnects_before"

# Leaving: the last join's timings stay, the microphone has no client, the room lists nobody.
to_alice "$(join_line "$alice" alice)" 'leave_voice_channel {}' 'get_last_join_timings {}'
check "alice joins again ($(answer "$work/alice.out" 7))" test "$(answer "$work/alice.out" 7)" = '{"ok":null}'
check "and leaves ($(answer "$work/alice.out" 8))" test "$(answer "$work/alice.out" 8)" = '{"ok":null}'
timings=$(answer "$work/alice.out" 9)
check "the join's timings stay after the leave ($timings)" \
  jq_true --arg c "$voice" '.ok.channel_id == $c and .ok.total_join_ms > 0 and (.ok | keys_unsorted | length) == 9' <<<"$timings"
# The remapping source "mic" is what the runner records from.
mic_index=$(PULSE_SERVER=unix:$work/pulse-alice/native pactl list short sources | awk '$2 == "mic" {print $1}')
mic_clients() { PULSE_SERVER=unix:$work/pulse-alice/native pactl list short source-outputs | awk -v m="$mic_index" '$2 == m' | wc -l; }
no_mic_client() { [ "$(mic_clients)" -eq 0 ]; }
check "alice's microphone has no client after the leave" within 5 no_mic_client
in_room() { sfu_control /_test/sfu/rooms | jq --arg r "$voice" '[.rooms[] | select(.name == $r) | .participants[]] | length'; }
room_empty() { [ "$(in_room)" -eq 0 ]; }
check "the room server lists nobody in the voice room" within 5 room_empty

# The join's failures, each in a batch of its own.
join_answer() {  # join_answer <data> <user> <arguments json>: the join's answer line
  batch_as "$1" "$2" "join_voice_channel $3" 'leave_voice_channel {}' | head -n 1
}
call_room="call-$alice-$bob"
got=$(join_answer "$alice_data" "$alice" "{\"channelId\":\"$call_room\",\"userId\":\"$alice\",\"displayName\":\"alice\",\"audioProcessing\":$apm}")
check "a call room without a counterparty ($got)" \
  jq_true --arg r "$call_room" '.error == "voice_join:internal: voice call room \($r) requires a counterparty user id"' <<<"$got"
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
got=$(join_answer "$carol_data" "$carol" "{\"channelId\":\"$voice\",\"userId\":\"$carol\",\"displayName\":\"carol\",\"audioProcessing\":$apm,\"groupId\":\"$group\"}")
check "carol, not in the group, is no member ($got)" jq_true '.error | startswith("voice_join:not_member: ")' <<<"$got"
# A token answer without a server address gives not_configured only while the deployment names
# no room server either (the answer's address falls back to the deployment's), and a leave can
# only reach a join from another command of the same process: both are checked by the engine's
# VoiceJoinWithService suite.
sfu_control /_test/sfu/delay -H 'content-type: application/json' --data-binary '{"ms":21000,"times":1}' >/dev/null
got=$(join_answer "$alice_data" "$alice" "$(join_line "$alice" alice | cut -d' ' -f2-)")
check "a room server slower than 20 s ($got)" jq_true '.error == "voice_join:deadline: connect"' <<<"$got"

# A one-to-one call over alice's direct messages with bob.
dm=$(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}" | jq -r '.ok.id // .ok.dm_channel_id // empty')
check "alice has a direct-message channel with bob ($dm)" test -n "$dm"
got=$(join_answer "$alice_data" "$alice" "{\"channelId\":\"$call_room\",\"userId\":\"$alice\",\"displayName\":\"alice\",\"audioProcessing\":$apm,\"counterpartyUserId\":\"$bob\"}")
check "the call room joins over the direct messages ($got)" test "$got" = '{"ok":null}'

# A runner whose input ends during a call hangs up before it exits, and exits cleanly.
to_bob "$(join_line "$bob" bob)"
check "bob joins once more ($(answer "$work/bob.out" 6))" test "$(answer "$work/bob.out" 6)" = '{"ok":null}'
to_alice 'wait 1'
exec {alice_in}>&- {bob_in}>&-
wait "$bob_pid"
bob_status=$?
wait "$alice_pid"
check "bob's runner, its input ended in the call, exits with status 0 ($bob_status)" test "$bob_status" = 0
# A failed call says what each side and the room server logged, since the folder goes at exit.
if [ "$failures" -ne 0 ]; then
  for who in alice bob; do echo "--- $who's log"; tail -n 150 "$work/$who.err"; done
  echo "--- the room server's log"; tail -n 80 "$work/sfu.err"
fi
echo "$failures failure(s)"
test "$failures" -eq 0
