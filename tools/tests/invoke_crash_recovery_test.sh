#!/usr/bin/env bash
# A first sign-in and a group creation cut short, through the headless runner against a
# started testbed: stopped at each of their crash points, closed normally between the code
# and the PIN, and killed (SIGKILL) at random moments. After each, the next run is started
# the way the interface starts: every account then sets its PIN (or unlocks with the one it
# set) and its device is certified, and every group the owner lists takes a message that a
# member who joins afterwards opens.
# The random moments come from a seed printed first (VENLOX_CRASH_SEED repeats a run);
# VENLOX_CRASH_RUNS random kills of each kind are made (4 by default, 20 for the full check).
# Usage: invoke_crash_recovery_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
# A line written to a runner that has just died must not end this script.
trap '' PIPE

seed=${VENLOX_CRASH_SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
runs=${VENLOX_CRASH_RUNS:-4}
echo "crash seed $seed: $runs random kills of each kind (VENLOX_CRASH_SEED=$seed repeats them)"
RANDOM=$seed
started=$(date +%s)
mark() { echo "-- $(($(date +%s) - started))s: $1"; }

start_testbed

# A runner that reads its lines from a pipe and writes its replies to a file, so that it can
# be killed between any two instructions. Extra arguments are environment settings.
start_runner() {  # start_runner <data> <name> [VAR=value...]
  local data=$1 name=$2
  shift 2
  runner=$work/$name
  rm -f "$runner.in" "$runner.out"
  mkfifo "$runner.in"
  env "$@" VENLOX_DATA_DIR="$data" "$invoke" --batch <"$runner.in" >"$runner.out" 2>>"$batch_err" &
  runner_pid=$!
  exec {runner_in}>"$runner.in"
}
feed() { printf '%s\n' "$@" >&"$runner_in"; }
# Waits until the runner has answered <count> lines; false when it ended first.
wait_replies() {
  for _ in $(seq 1 1200); do
    [ "$(wc -l <"$runner.out")" -ge "$1" ] && return 0
    kill -0 "$runner_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Ends the runner (killed, or its input closed) and sets $runner_status.
stop_runner() {
  [ "$1" = kill ] && kill -9 "$runner_pid" 2>/dev/null
  exec {runner_in}>&-
  wait "$runner_pid" 2>/dev/null
  runner_status=$?
}
# Runs <cut> and then <check> for each way of cutting short (each gets the next run number
# and the way), counting on from $n. Each run's runners write their standard error to a file
# of the run's own, printed right after a run that failed a check.
cut_and_check() {  # cut_and_check <cut> <check> <how>...
  local cut=$1 check=$2 how failed_before
  shift 2
  for how; do
    n=$((n + 1))
    batch_err=$work/run$n.err
    failed_before=$failures
    "$cut" "$n" "$how"
    "$check" "$n" "$how"
    if [ "$failures" -ne "$failed_before" ]; then
      echo "--- run $n ($how): its runners' standard error"
      tail -n 60 "$batch_err"
    fi
  done
  batch_err=$work/batch.err
}
# $kills: $runs kills at moments from <low> to <high> milliseconds, drawn from the seed.
random_kills() {
  kills=()
  for _ in $(seq 1 "$runs"); do kills+=("kill:$(($1 + RANDOM % ($2 - $1 + 1)))"); done
}
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
ok_reply() { grep -q '^{"ok"' <<<"$1"; }

# ---- sign-up ----
# <n> <how>: a first sign-in of user<n> on a folder of its own, stopped at crash point
# crash:<point>, killed <ms> after the code went in (kill:<ms>), or closed once the code
# was accepted (close).
sign_up_cut_short() {
  local n=$1 how=$2 data=$work/signup$1 email=user$1@example.test
  join "$data"
  if [ "${how%%:*}" = crash ]; then start_runner "$data" signup$n VENLOX_CRASH_AT="${how#crash:}"; else start_runner "$data" signup$n; fi
  feed "request_otp {\"email\":\"$email\"}"
  wait_replies 1
  feed "verify_otp {\"email\":\"$email\",\"code\":\"$(code_for "$email")\"}"
  case $how in
    kill:*)
      feed 'set_pin {"newPin":"1234"}'
      sleep_ms "${how#kill:}"
      stop_runner kill
      ;;
    close)
      wait_replies 2
      stop_runner close
      check "sign-up $n: the code is accepted before the program closes ($(sed -n 2p "$runner.out"))" \
        grep -q '"new_secret_key"' <(sed -n 2p "$runner.out")
      ;;
    crash:*)
      stop_runner close
      check "sign-up $n stopped at ${how#crash:} (status $runner_status)" test "$runner_status" = 86
      ;;
  esac
}

# The next run on user<n>'s folder, as the interface starts it: the session, a fresh sign-in
# only when there is none, then the first PIN, or the unlock when the PIN was already set.
# A later run must unlock with that PIN, and the device must be certified.
sign_up_resumed() {
  local n=$1 data=$work/signup$1 email=user$1@example.test reply user unlock_state
  open_batch "$data"
  reply=$(say 'get_session {}')
  local road="the session"
  if [ "$(jq -c .ok <<<"$reply")" = null ]; then
    road="a new sign-in"
    say "request_otp {\"email\":\"$email\"}" >/dev/null
    reply=$(say "verify_otp {\"email\":\"$email\",\"code\":\"$(code_for "$email")\"}")
  fi
  [ "$(jq -c '.ok.new_secret_key != null' <<<"$reply")" = true ] && road="$road, its Secret Key offered again"
  user=$(jq -r '.ok.id // empty' <<<"$reply")
  check "sign-up $n: the next run is signed in without an enrollment (${reply:0:160})" \
    test -n "$user" -a "$(jq -c '.ok.enrollment_required // false' <<<"$reply")" = false
  unlock_state=$(say 'get_unlock_state {}')
  if [ "$(jq -c .ok.pin_set <<<"$unlock_state")" = true ]; then
    road="$road, the PIN already set"
    reply=$(say "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}")
  else
    road="$road, then the first PIN"
    reply=$(say 'set_pin {"newPin":"1234"}')
  fi
  close_batch
  echo "sign-up $n resumed through $road"
  check "sign-up $n: the PIN is set or opens ($reply)" ok_reply "$reply"
  reply=$(batch_as "$data" "$user" 'get_unlock_state {}')
  check "sign-up $n: a later run unlocks with it ($reply)" test "$(jq -c .ok.is_unlocked <<<"$reply")" = true
  check "sign-up $n: the account's one device is certified" \
    test "$(world --arg u "$user" '[.devices[] | select(.user_id == $u and .cert != null)] | length')" = 1
}

n=0
cut_and_check sign_up_cut_short sign_up_resumed crash:first_device:1 crash:first_device:2 crash:first_device:3 \
  crash:first_device:4 crash:first_device:5 crash:first_device:6 crash:sign_in:1 close
random_kills 0 900
echo "random kills during sign-up: ${kills[*]}"
cut_and_check sign_up_cut_short sign_up_resumed "${kills[@]}"
mark "sign-ups done"

# ---- group creation ----
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
batch_as "$bob_data" "$bob" "poll_mls_welcomes {\"userId\":\"$bob\"}" >/dev/null

# <n> <how>: alice creates "Crew <n>" with its default channel; stopped at crash point
# crash:<point> or killed <ms> after the command went in (kill:<ms>).
create_cut_short() {
  local n=$1 how=$2
  if [ "${how%%:*}" = crash ]; then start_runner "$alice_data" group$n VENLOX_CRASH_AT="${how#crash:}"; else start_runner "$alice_data" group$n; fi
  feed 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}"
  wait_replies 2
  feed "create_group {\"name\":\"Crew $n\",\"ownerId\":\"$alice\",\"createDefaultTextChannel\":true}"
  case $how in
    kill:*)
      sleep_ms "${how#kill:}"
      stop_runner kill
      ;;
    crash:*)
      wait_replies 3
      stop_runner close
      check "creation $n stopped at ${how#crash:} (status $runner_status)" test "$runner_status" = 86
      ;;
  esac
}

# Each group alice lists that was not opened yet: bob is invited and joins, alice sends, and
# bob's device opens the message. Every group the service holds for alice is listed.
declare -A opened=()
groups_open_after_restart() {
  local label="creation $1 ($2)" listing group channel invite reply
  listing=$(batch_as "$alice_data" "$alice" "list_user_groups_with_channels {\"userId\":\"$alice\"}")
  check "$label: alice lists her groups (${listing:0:120})" ok_reply "$listing"
  check "$label: she lists every group the service holds for her" \
    test "$(jq '.ok | length' <<<"$listing")" = "$(world --arg u "$alice" '[.groups[] | select(.group.owner_id == $u)] | length')"
  while read -r group channel; do
    [ -n "${opened[$group]:-}" ] && continue
    opened[$group]=1
    batch_as "$alice_data" "$alice" \
      "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$bob\"}" >/dev/null
    invite=$(batch_as "$bob_data" "$bob" "get_pending_invites {\"userId\":\"$bob\"}" |
      jq -r --arg g "$group" '[.ok[] | select(.group_id == $g) | .id][0] // empty')
    check "$label: bob is invited to $group" test -n "$invite"
    batch_as "$bob_data" "$bob" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$bob\"}" >/dev/null
    mapfile -t replies < <(batch_as "$alice_data" "$alice" \
      "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"hello $group\",\"attachments\":[]}" \
      "flush_outbox {}")
    check "$label: $group takes alice's message (${replies[0]:0:160})" ok_reply "${replies[0]}"
    mapfile -t replies < <(batch_as "$bob_data" "$bob" \
      "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
      "read_channel_messages {\"channelId\":\"$channel\"}")
    check "$label: bob opens it in $group (${replies[1]:0:160})" \
      test "$(jq -r '[.ok.messages[].content] | join(",")' <<<"${replies[1]}")" = "hello $group"
  done < <(jq -r '.ok[] | "\(.id) \(.channels[0].id)"' <<<"$listing")
}

n=0
cut_and_check create_cut_short groups_open_after_restart crash:create_group:1 crash:create_group:2 crash:first_group:1
random_kills 10 250
echo "random kills during group creation: ${kills[*]}"
cut_and_check create_cut_short groups_open_after_restart "${kills[@]}"
mark "creations done: ${#opened[@]} of $n groups made it to the service"
echo "after the restarts $(grep -rh 'finished the interrupted creation' "$alice_data" | wc -l) creation(s) were finished" \
  "and $(grep -rh 'never reached the service; undone' "$alice_data" | wc -l) undone"
check "no group was left without its MLS group" \
  test "$(cat "$work"/batch.err "$work"/run*.err 2>/dev/null | grep -c 'MLS group not initialized')" = 0

if [ "$failures" -ne 0 ]; then
  echo "--- standard error of the runners outside the runs"
  tail -40 "$work/batch.err"
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
