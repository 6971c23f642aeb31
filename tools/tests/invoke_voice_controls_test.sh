#!/usr/bin/env bash
# The call's controls end to end: alice (440 Hz) and bob (660 Hz), each a runner on a private
# PulseAudio server, in the voice channel of alice's group. bob's mute reaches alice as a mute
# and takes his tone off her speaker; push-to-talk sends only while the key is held and shows no
# mute; deafened, bob hears nothing; his volume for alice silences her and brings her back, also
# across a leave and a new join. carol (880 Hz, with an avatar) joins the running call: both are
# told, then again with her avatar; her runner killed, both are told she left once the room
# server gives up on her, and each one's group room carries the other's roster notice. The
# microphone's processing changed mid-call is logged and reopens nothing.
# Usage: invoke_voice_controls_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
set -uo pipefail
command -v pulseaudio >/dev/null && command -v parec >/dev/null || { echo "no PulseAudio here"; exit 77; }
source "$(dirname "$0")/testbed_session.sh"
source "$(dirname "$0")/voice_pulse.sh"

trap 'exec {alice_in}>&- {bob_in}>&- {carol_in}>&- 2>/dev/null; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

start_voice_world
jq_ok() { jq -e "$@" >/dev/null; }

# carol joins the group before the call, and her profile carries an avatar.
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
batch_as "$alice_data" "$alice" \
  "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$carol\"}" >/dev/null
invite=$(batch_as "$carol_data" "$carol" "get_pending_invites {\"userId\":\"$carol\"}" | jq -r '.ok[0].id')
batch_as "$carol_data" "$carol" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$carol\"}" >/dev/null
batch_as "$alice_data" "$alice" "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}" >/dev/null
batch_as "$bob_data" "$bob" "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$bob\"}" >/dev/null
batch_as "$carol_data" "$carol" "poll_mls_welcomes {\"userId\":\"$carol\"}" >/dev/null
avatar="https://cdn.example.test/avatars/carol.png"
got=$(batch_as "$carol_data" "$carol" "update_user_profile {\"userId\":\"$carol\",\"avatarUrl\":\"$avatar\"}")
check "carol's profile has an avatar ($got)" jq_ok 'has("ok")' <<<"$got"

start_pulse alice 440
start_pulse bob 660
start_pulse carol 880
start_runner() {  # start_runner <name> <data>: its input is the descriptor in <name>_in
  mkfifo "$work/$1.in"
  env "$(pulse_env "$1")" VENLOX_DATA_DIR="$2" "$invoke" --batch <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  eval "$1_pid=$!"
  eval "exec {$1_in}>\"$work/$1.in\""
}
start_runner alice "$alice_data"
start_runner bob "$bob_data"
answers_of() { answer_count "$work/$1.out"; }
# tell <name> <line>: sends the line; ask <name> <line>: sends it and prints its answer.
tell() {
  local fd_name="$1_in"
  printf '%s\n' "$2" >&"${!fd_name}"
}
ask() {
  local before
  before=$(answers_of "$1")
  tell "$1" "$2"
  answer "$work/$1.out" $((before + 1))
}
apm=$apm_off
join_line() {  # join_line <user> <name>
  echo "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$1\",\"displayName\":\"$2\",\"audioProcessing\":$apm,\"groupId\":\"$group\"}"
}
open_session() {  # open_session <name> <user>: unlocked, both event channels, in the group's room
  ask "$1" 'get_session {}' >/dev/null
  ask "$1" "unlock {\"userId\":\"$2\",\"pin\":\"1234\"}" >/dev/null
  ask "$1" 'subscribe_voice_events {"onEvent":1}' >/dev/null
  tell "$1" 'subscribe_realtime {"onEvent":2}'
  ask "$1" "connect_rooms {\"roomIds\":[\"$group\"],\"userId\":\"$2\",\"username\":\"$1\"}" >/dev/null
}
open_session alice "$alice"
open_session bob "$bob"
got=$(ask alice "$(join_line "$alice" alice)")
check "alice joins ($got)" test "$got" = '{"ok":null}'
got=$(ask bob "$(join_line "$bob" bob)")
check "bob joins ($got)" test "$got" = '{"ok":null}'
check "alice's speaker carries bob's 660 Hz" heard alice 660
check "bob's speaker carries alice's 440 Hz" heard bob 440

events_of() {  # events_of <name> <jq filter>: how many events the filter accepts
  jq -s "[.[] | select(has(\"event\")) | .event | select($2)] | length" "$work/$1.out"
}
bob_muted=".type == \"muted\" and (.identity | startswith(\"voice-$bob\"))"

got=$(ask bob 'toggle_voice_mute {}')
check "bob's mute answers self_muted true ($got)" jq_ok '.ok.self_muted == true and .ok.transmitting == false' <<<"$got"
check "alice is told bob is muted" saw "$work/alice.out" "$bob_muted"
check "bob's 660 Hz leaves alice's speaker" quiet alice 660
got=$(ask bob 'toggle_voice_mute {}')
check "bob unmutes ($got)" jq_ok '.ok.self_muted == false and .ok.transmitting == true' <<<"$got"
check "alice is told bob is unmuted" saw "$work/alice.out" ".type == \"unmuted\" and (.identity | startswith(\"voice-$bob\"))"
check "alice hears bob again" heard alice 660

mutes_before=$(events_of alice "$bob_muted")
got=$(ask bob 'set_voice_input_mode {"mode":"push_to_talk"}')
check "push-to-talk with the key up does not transmit ($got)" \
  jq_ok '.ok == {"mode":"push_to_talk","self_muted":false,"deafened":false,"ptt_held":false,"transmitting":false}' <<<"$got"
check "with the key up alice hears nothing of bob" quiet alice 660
got=$(ask bob 'set_voice_ptt_held {"held":true}')
check "the key held transmits ($got)" jq_ok '.ok.ptt_held == true and .ok.transmitting == true' <<<"$got"
check "while the key is held alice hears bob" heard alice 660
got=$(ask bob 'set_voice_ptt_held {"held":false}')
check "the key released ($got)" jq_ok '.ok.transmitting == false' <<<"$got"
check "and bob's tone is gone again" quiet alice 660
check "push-to-talk showed alice no mute" test "$(events_of alice "$bob_muted")" -eq "$mutes_before"
ask bob 'set_voice_input_mode {"mode":"voice_activity"}' >/dev/null
check "back in voice activity alice hears bob" heard alice 660

got=$(ask bob 'toggle_voice_deafen {}')
check "bob deafens ($got)" jq_ok '.ok.deafened == true and .ok.self_muted == true' <<<"$got"
check "deafened, bob hears nothing of alice" quiet bob 440
got=$(ask bob 'toggle_voice_deafen {}')
check "bob undeafens unmuted ($got)" jq_ok '.ok.deafened == false and .ok.self_muted == false' <<<"$got"
check "and hears alice again" heard bob 440

got=$(ask bob "set_remote_user_volume {\"userId\":\"$alice\",\"volume\":0}")
check "bob sets alice's volume to 0 ($got)" test "$got" = '{"ok":null}'
check "alice is silent on bob's speaker" quiet bob 440
ask bob "set_remote_user_volume {\"userId\":\"$alice\",\"volume\":1}" >/dev/null
check "volume 1 brings her back" heard bob 440
ask bob "set_remote_user_volume {\"userId\":\"$alice\",\"volume\":0}" >/dev/null
got=$(ask bob 'leave_voice_channel {}')
check "bob leaves ($got)" test "$got" = '{"ok":null}'
got=$(ask bob "$(join_line "$bob" bob)")
check "bob joins again ($got)" test "$got" = '{"ok":null}'
check "the new call carries bob's tone to alice" heard alice 660
check "alice's gain of 0 survived the leave and the new join" quiet bob 440
ask bob "set_remote_user_volume {\"userId\":\"$alice\",\"volume\":1}" >/dev/null
check "and 1 brings her back in the new call" heard bob 440

# The microphone's processing changed mid-call: logged, and the same microphone track stays.
call_tracks() { sfu_control /_test/sfu/tracks | jq -c --arg r "$voice" '[.tracks[] | select(.room == $r and .kind == "audio") | .sid] | sort'; }
tracks_before=$(call_tracks)
got=$(ask bob "set_voice_audio_processing {\"config\":{\"mic_boost_db\":3,\"agc_enabled\":true,\"agc_target_dbfs\":9,\"ns_level\":\"low\",\"aec_enabled\":true,\"click_suppression\":true}}")
check "bob's processing changes mid-call ($got)" test "$got" = '{"ok":null}'
reconfigured="[voice/apm] reconfigured: boost=3 dB, AGC2=true (headroom=9 dB), NS=Low, AEC=true, RNNoise=true"
in_bob_log() { grep -qrF --include="venlox.log*" "$1" "$bob_data"; }
logged() { within 60 in_bob_log "$1"; }  # logged <text>: bob's log holds the line within 60 s
check "the change is logged" logged "$reconfigured"
check "RNNoise is switched on mid-call" logged "[voice/rnnoise] enabled mid-call"
check "the room server lists the same microphone track ($tracks_before)" test "$(call_tracks)" = "$tracks_before" -a "$tracks_before" != "[]"
check "alice still hears bob" heard alice 660

# carol joins the running call.
start_runner carol "$carol_data"
ask carol 'get_session {}' >/dev/null
ask carol "unlock {\"userId\":\"$carol\",\"pin\":\"1234\"}" >/dev/null
got=$(ask carol "$(join_line "$carol" carol)")
check "carol joins the running call ($got)" test "$got" = '{"ok":null}'
carol_joined=".type == \"participant_joined\" and (.identity | startswith(\"voice-$carol\"))"
for name in alice bob; do
  check "$name is told carol joined" saw "$work/$name.out" "$carol_joined"
  check "$name is told carol's avatar" saw "$work/$name.out" "$carol_joined and .avatar_url == \"$avatar\""
done
check "alice hears carol's 880 Hz" heard alice 880

kill -9 "$carol_pid"; wait "$carol_pid" 2>/dev/null
carol_left=".type == \"participant_left\" and (.identity | startswith(\"voice-$carol\"))"
for name in alice bob; do
  check "$name is told carol left once the room server gives up on her" saw "$work/$name.out" "$carol_left" 600
done
roster_notice=".type == \"voice_roster_changed\" and .channel_id == \"$voice\""
roster_notice_in_event="(.. | objects | select($roster_notice))"
check "alice's group room carries bob's roster notice" saw "$work/alice.out" "$roster_notice_in_event"
check "bob's group room carries alice's roster notice" saw "$work/bob.out" "$roster_notice_in_event"

ask alice 'leave_voice_channel {}' >/dev/null
ask bob 'leave_voice_channel {}' >/dev/null
exec {alice_in}>&- {bob_in}>&-
wait "$alice_pid" "$bob_pid"
echo "$failures failure(s)"
test "$failures" -eq 0
