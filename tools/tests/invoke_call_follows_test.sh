#!/usr/bin/env bash
# A call follows its group without anyone taking commits in by hand: alice (440 Hz) and bob
# (660 Hz) are in a call of her group; she invites carol, who accepts, takes in her welcome and
# joins with 880 Hz: each of the three speakers comes to carry both other tones and not its own.
# dave (1100 Hz) is added the same way mid-call and then removed: dave's speaker falls silent
# and stays so, and alice's and bob's calls are told he left. Nothing here calls
# process_pending_commits: the service announces every accepted commit and the runners take it
# in on their own.
# Usage: invoke_call_follows_test.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
# VENLOX_CALL_FOLLOW_RUNS=<n> runs the whole check n times over, each in a world of its own, and
# holds the latencies in each: carol heard within 3 s of her join, dave silent within a second
# of his removal, and alice's tone never gone from bob's speaker for 200 ms or more across the
# add and the removal (20 ms windows of the recording).
set -uo pipefail
command -v pulseaudio >/dev/null && command -v parec >/dev/null || { echo "no PulseAudio here"; exit 77; }

runs=${VENLOX_CALL_FOLLOW_RUNS:-1}
if [ "$runs" -gt 1 ]; then
  failed=0
  for run in $(seq 1 "$runs"); do
    echo "=== run $run of $runs"
    VENLOX_CALL_FOLLOW_RUNS=1 "$0" "$@"
    status=$?
    [ "$status" = 77 ] && exit 77
    [ "$status" = 0 ] || failed=$((failed + 1))
  done
  echo "$failed of $runs run(s) failed"
  test "$failed" -eq 0
  exit
fi

here=$(dirname "$0")
source "$here/testbed_session.sh"
source "$here/voice_pulse.sh"
recording=$here/speaker_recording.py
declare -A runner_pids=()
declare -A recorder_pids=()
trap 'for fd in ${runner_fds:-}; do eval "exec $fd>&-"; done 2>/dev/null; stop_jobs "${recorder_pids[@]}" "${runner_pids[@]}"; stop_pulses; stop_testbed; [ -n "${VENLOX_CHECK_KEEP:-}" ] || rm -rf "$work"' EXIT

start_voice_world
carol_data=$work/carol
carol=$(enrol carol@example.test "$carol_data")
dave_data=$work/dave
dave=$(enrol dave@example.test "$dave_data")
declare -A tone_of=([alice]=440 [bob]=660 [carol]=880 [dave]=1100)
declare -A user_of=([alice]=$alice [bob]=$bob [carol]=$carol [dave]=$dave)
declare -A data_of=([alice]=$alice_data [bob]=$bob_data [carol]=$carol_data [dave]=$dave_data)

runner_fds=
start_runner() {  # start_runner <name>: its own sound server, input pipe and output file
  start_pulse "$1" "${tone_of[$1]}"
  mkfifo "$work/$1.in"
  env "$(pulse_env "$1")" VENLOX_DATA_DIR="${data_of[$1]}" "$invoke" --batch <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  runner_pids[$1]=$!
  eval "exec {$1_in}>\"$work/$1.in\""
  local fd_name="$1_in"
  runner_fds="$runner_fds ${!fd_name}"
}
answers_of() { answer_count "$work/$1.out"; }
tell() {
  local fd_name="$1_in"
  printf '%s\n' "$2" >&"${!fd_name}"
}
ask() {  # ask <name> <line>: sends the line and prints its answer
  local before
  before=$(answers_of "$1")
  tell "$1" "$2"
  answer "$work/$1.out" $((before + 1))
}
join_line() {  # join_line <name>
  echo "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"${user_of[$1]}\",\"displayName\":\"$1\",\"audioProcessing\":$apm_off,\"groupId\":\"$group\"}"
}
# Unlocked, both event channels subscribed and in the group's room, as the window keeps them.
open_session() {  # open_session <name>
  local user=${user_of[$1]}
  ask "$1" 'get_session {}' >/dev/null
  ask "$1" "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" >/dev/null
  ask "$1" 'subscribe_voice_events {"onEvent":1}' >/dev/null
  tell "$1" 'subscribe_realtime {"onEvent":2}'
  ask "$1" "connect_rooms {\"roomIds\":[\"$group\",\"inbox-$user\"],\"userId\":\"$user\",\"username\":\"$1\"}" >/dev/null
}
# <name> accepts alice's invite and takes in the welcome (its device then updates its own leaf).
accept_invite() {  # accept_invite <name>
  local user=${user_of[$1]} invite got
  ask "$1" 'get_session {}' >/dev/null
  ask "$1" "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" >/dev/null
  invite=$(ask "$1" "get_pending_invites {\"userId\":\"$user\"}" | jq -r '.ok[0].id')
  got=$(ask "$1" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$user\"}")
  check "$1 accepts alice's invite ($got)" test "$got" = '{"ok":null}'
  got=$(ask "$1" "poll_mls_welcomes {\"userId\":\"$user\"}")
  check "$1 takes in the welcome ($got)" answered_ok "$got"
}
invite() {  # invite <name>: alice's invite, which adds the invitee's device to the group
  local got
  got=$(ask alice "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"${user_of[$1]}\"}")
  check "alice invites $1 ($got)" test "$got" = '{"ok":null}'
}
now() { date +%s.%N; }
answered_ok() { jq -e 'has("ok")' >/dev/null <<<"$1"; }
# record <name> [<seconds>]: records the runner's speaker in the background (until stopped
# without a length) into $work/<name>-<n>.raw; sets recorded (the file) and recorded_at.
recordings=0
record() {
  recordings=$((recordings + 1))
  recorded=$work/$1-$recordings.raw
  recorded_at=$(now)
  local limit=${2:+timeout $2}
  PULSE_SERVER=unix:$work/pulse-$1/native $limit parec --device=spk.monitor --latency-msec=20 --raw --format=s16le \
    --rate=48000 --channels=1 >"$recorded" 2>/dev/null &
  recorder_pids[$1-$recordings]=$!
  recorder=$!
}
# hears_all <name> <f>...: within 90 s a second of the speaker carries every <f> (a fifth of the
# sound each at least, or SHARE) and not the runner's own tone. A new member takes in every
# sender's key first, and a track subscribed on a machine at twice its cores' load has been
# heard only 30-75 s later (four runners mixing and coding audio in real time beside the
# suite); how soon is held in the measured runs, this waits for it to happen.
hears_all() {
  local name=$1 until=$((SECONDS + 90)) file=$work/$1-hears.raw shares
  shift
  while [ "$SECONDS" -lt "$until" ]; do
    PULSE_SERVER=unix:$work/pulse-$name/native timeout 1.2 parec --device=spk.monitor --latency-msec=20 --raw \
      --format=s16le --rate=48000 --channels=1 >"$file" 2>/dev/null
    shares=$(SHARE=${SHARE:-0.2} python3 "$recording" both "$file" 0 1.2 "${tone_of[$name]}" "$@") && return 0
  done
  echo "  (last shares on $name's speaker: $shares)"
  return 1
}
left_call() {  # left_call <name> <gone>: the call of <name> was told <gone> left
  saw "$work/$1.out" ".type == \"participant_left\" and (.identity | startswith(\"voice-${user_of[$2]}\"))"
}

for name in alice bob carol dave; do start_runner "$name"; done
open_session alice
open_session bob
got=$(ask alice "$(join_line alice)")
check "alice joins ($got)" test "$got" = '{"ok":null}'
got=$(ask bob "$(join_line bob)")
check "bob joins ($got)" test "$got" = '{"ok":null}'
check "alice's speaker carries bob's 660 Hz" heard alice 660
check "bob's speaker carries alice's 440 Hz" heard bob 440

# carol comes in: alice's commit adds her, her own follows her welcome.
invite carol
accept_invite carol
ask carol 'subscribe_voice_events {"onEvent":1}' >/dev/null
tell carol 'subscribe_realtime {"onEvent":2}'
ask carol "connect_rooms {\"roomIds\":[\"$group\",\"inbox-$carol\"],\"userId\":\"$carol\",\"username\":\"carol\"}" >/dev/null
got=$(ask carol "$(join_line carol)")
joined_at=$(now)
check "carol joins ($got)" test "$got" = '{"ok":null}'
others_of() {  # others_of <name>: the tones of the other two in the call
  local other
  for other in alice bob carol; do [ "$other" = "$1" ] || printf '%s ' "${tone_of[$other]}"; done
}
# How soon carol is heard is a latency: the measured runs (VENLOX_CALL_FOLLOW_RUNS set) hold it
# to 3 s; a suite run beside other builds waits for it and prints how long it took.
if [ -n "${VENLOX_CALL_FOLLOW_RUNS:-}" ]; then
  declare -A carol_join_recording=() carol_join_started=()
  for name in alice bob carol; do
    record "$name" 3.5
    carol_join_recording[$name]=$recorded
    carol_join_started[$name]=$recorded_at
  done
  wait "${recorder_pids[@]}" 2>/dev/null
  recorder_pids=()
  deadline=$(awk -v t="$joined_at" 'BEGIN { printf "%.3f", t + 3 }')
  for name in alice bob carol; do
    read -ra others <<<"$(others_of "$name")"
    shares=$(python3 "$recording" both "${carol_join_recording[$name]}" "${carol_join_started[$name]}" "$deadline" \
      "${tone_of[$name]}" "${others[@]}")
    found=$?
    check "within 3 s of carol's join $name's speaker carries ${others[*]} Hz and not ${tone_of[$name]} Hz ($shares)" \
      test "$found" = 0
  done
else
  for name in alice bob carol; do
    read -ra others <<<"$(others_of "$name")"
    SHARE=0.3 check "after carol's join $name's speaker carries ${others[*]} Hz and not ${tone_of[$name]} Hz" \
      hears_all "$name" "${others[@]}"
    echo "  ($name heard both others by $(awk -v t="$joined_at" -v n="$(now)" 'BEGIN { printf "%.1f", n - t }') s after carol's join)"
  done
fi

# dave is added mid-call and then removed, while bob's speaker is recorded throughout.
record bob
bob_recording=$recorded
bob_recorder=$recorder
invite dave
accept_invite dave
open_session dave
got=$(ask dave "$(join_line dave)")
dave_joined_at=$(now)
check "dave joins ($got)" test "$got" = '{"ok":null}'
since_dave_joined() { awk -v t="$dave_joined_at" -v n="$(now)" 'BEGIN { printf "%.1f", n - t }'; }
# Four in the call: each of the three others has about a third of a speaker's sound.
check "dave's speaker carries 440, 660 and 880 Hz" hears_all dave 440 660 880
echo "  (dave heard the three others by $(since_dave_joined) s after his join)"
check "bob's speaker carries 440, 880 and 1100 Hz" hears_all bob 440 880 1100
echo "  (bob heard the three others by $(since_dave_joined) s after dave's join)"
record dave 8
dave_recording=$recorded
dave_started=$recorded_at
dave_recorder=$recorder
# A second of dave hearing the call before he goes: what "silent" is measured against.
check "dave's speaker is recorded for a second and a half before his removal" \
  within 5 python3 -c "import os, sys; sys.exit(os.path.getsize('$dave_recording') < 2 * 48000 * 1.5)"
removed_at=$(now)
got=$(ask alice "remove_member_from_group {\"groupId\":\"$group\",\"userId\":\"$dave\",\"requesterId\":\"$alice\"}")
check "alice removes dave ($got)" test "$got" = '{"ok":null}'
check "alice's call is told dave left" left_call alice dave
check "bob's call is told dave left" left_call bob dave
check "carol's call is told dave left" left_call carol dave
wait "$dave_recorder" 2>/dev/null
silent_after=$(python3 "$recording" silent "$dave_recording" "$dave_started" "$removed_at" 440 660 880)
# Like carol's, the second is a latency held in the measured runs; a suite run holds that dave's
# speaker falls silent for good before his recording ends.
if [ -n "${VENLOX_CALL_FOLLOW_RUNS:-}" ]; then
  check "dave's speaker falls silent within 1 s of the removal and stays so ($silent_after s)" \
    awk -v s="$silent_after" 'BEGIN { exit !(s != "never" && s < 1.0) }'
else
  check "dave's speaker falls silent after the removal and stays so ($silent_after s)" test "$silent_after" != never
fi
stop_jobs "$bob_recorder"
wait "$bob_recorder" 2>/dev/null
longest=$(python3 "$recording" gap "$bob_recording" 440)
# The gap is a latency: a suite run beside other builds measures and prints it, and the
# measured runs (VENLOX_CALL_FOLLOW_RUNS set) hold it under 200 ms.
if [ -n "${VENLOX_CALL_FOLLOW_RUNS:-}" ]; then
  check "alice's tone never left bob's speaker for 200 ms across the add and the removal (longest gap $longest ms)" \
    test "$longest" -lt 200
else
  echo "  (alice's tone left bob's speaker for at most $longest ms across the add and the removal)"
fi
logs_of() { cat "${data_of[$1]}"/logs/venlox.log "${data_of[$1]}"/servers/*/logs/venlox.log 2>/dev/null; }
echo "  (bob's frames that did not open: $(logs_of bob | grep -c 'frame state for .*: MissingKey') missing key, $(logs_of bob | grep -c 'are ahead of epoch') take-in(s) for frames ahead)"

for name in alice bob carol dave; do tell "$name" 'leave_voice_channel {}'; tell "$name" 'wait 1'; done
for fd in $runner_fds; do eval "exec $fd>&-"; done
runner_fds=
wait "${runner_pids[@]}" 2>/dev/null
if [ "$failures" != 0 ]; then
  for name in alice bob carol dave; do
    echo "--- $name's answers and events"; tail -40 "$work/$name.out"
    echo "--- $name's standard error"; tail -30 "$work/$name.err"
    echo "--- $name's voice log"; logs_of "$name" | grep -E 'voice-e2ee|\[voice\]|realtime' | tail -40
  done
fi
echo "$failures failure(s)"
test "$failures" -eq 0
