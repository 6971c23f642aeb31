# What the headless runner's checks against a started testbed share: the arguments, a work
# folder removed at exit, the key file keystore, `check`, starting the testbed, its mail
# spool and a data directory joined to it.
# Sourced by a check that was started as: <check>.sh <venlox-invoke> <venlox-testbed> [<venlox-testbed-sfu>]
# start_testbed also starts the room server found beside the testbed's build folder; a check
# that is given the room server as its third argument starts it itself (start_sfu), when it
# wants it.
invoke=$1
testbed=$2
sfu=${3:-$(dirname "$testbed")/sfu/venlox-testbed-sfu}
sfu_by_check=${3:+1}
work=${VENLOX_CHECK_WORK:-$(mktemp -d)}
# Where the runners' standard error goes; a check may point it at a file per run.
batch_err=$work/batch.err
testbed_pid=
sfu_pid=
store=$(dirname "$testbed")/store/venlox-testbed-store
store_pid=
bothost=$(dirname "$testbed")/bothost/venlox-testbed-bothost
bothost_pid=
discord=$(dirname "$testbed")/discord/venlox-testbed-discord
discord_pid=
# A join's audio processing settings with every stage off (the record is read strictly), for
# checks that measure tones: what a speaker carries is what the other side's source played.
apm_off='{"mic_boost_db":0,"agc_enabled":false,"agc_target_dbfs":6,"ns_level":"off","aec_enabled":false,"click_suppression":false}'
source "$(dirname "${BASH_SOURCE[0]}")/stop_jobs.sh"
source "$(dirname "${BASH_SOURCE[0]}")/python_on_path.sh"
# stop_job <pid>: ends the process (when it still runs) and waits for it.
stop_job() { [ -n "$1" ] || return 0; stop_jobs "$1"; wait "$1" 2>/dev/null; }
stop_store() { stop_job "$store_pid"; store_pid=; }
stop_sfu() { stop_job "$sfu_pid"; sfu_pid=; }
stop_testbed() {
  stop_bothost
  stop_discord_relay
  stop_store
  stop_sfu
  stop_job "$testbed_pid"; testbed_pid=;
}
# VENLOX_CHECK_KEEP=1 keeps the work folder (VENLOX_CHECK_WORK names it) for a look after a failure.
trap 'stop_testbed; [ -n "${VENLOX_CHECK_KEEP:-}" ] || rm -rf "$work"' EXIT
# An interrupt ends the check, whatever it runs just then: bash alone goes on with the next step
# when the command the interrupt reached ends on its own (as the runner and jq do) instead of
# dying of it, and the check would run on after Ctrl+C.
trap 'exit 130' INT
# A set-up step that fails inside a command substitution stops the whole check from there
# (`stop_check`): its output could only have been a value the check would go on with.
trap 'echo "FAIL: a set-up step failed; the check stops here"; exit 1' USR1
stop_check() { echo "$1" >&2; kill -USR1 $$; exit 1; }
# The machine-bound key file, never a desktop keyring. The bus address is one that cannot
# be reached rather than none: with none, a runner given a display would autolaunch a bus
# through dbus-launch, which sends SIGKILL to the bus's process id three seconds after the
# display ends, when another test's process may have that id.
export DBUS_SESSION_BUS_ADDRESS=disabled:
unset VENLOX_DELIVERY_URL VENLOX_CRASH_AT VENLOX_DISCORD_RELAY_URL
export VENLOX_KEYSTORE_MACHINE_ID=0123456789abcdef0123456789abcdef
# PINs set up at a cheap Argon2id cost: every batch unlocks, and at the setup costs each
# unlock is 192 MiB of memory passes, more than half of what these checks spend. The record
# keeps its costs, so the checks unlock through the same code; the PIN's own tests keep the
# setup costs.
export VENLOX_TEST_PIN_COSTS=1024,1,1

failures=0
source "$(dirname "${BASH_SOURCE[0]}")/within.sh"
line_in() { grep -q -- "$1" "$2" 2>/dev/null; }
# Waits until a line of the file matches, as a process under test writes its log.
wait_for_line() { within "$1" line_in "$2" "$3"; }  # wait_for_line <seconds> <pattern> <file>
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# until_seconds <seconds> <command...>: the command again and again until it succeeds, for at
# most that many seconds by the system clock. Only for a command that is its own pace (a batch
# run, which starts a process, unlocks and asks the service): nothing waits between the tries.
until_seconds() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
  done
  return 0
}

start_testbed() {
  rm -f "$work/ports.json"
  "$testbed" --state-dir "$work/testbed" --port-file "$work/ports.json" >"$work/testbed.out" 2>>"$work/testbed.err" &
  testbed_pid=$!
  within 10 test -s "$work/ports.json" || { echo "the testbed did not start"; cat "$work/testbed.err"; exit 1; }
  https_port=$(jq -r .https_port "$work/ports.json")
  http_port=$(jq -r .http_port "$work/ports.json")
  join_link=$(jq -r .join_link "$work/ports.json")
  [ -n "$sfu_by_check" ] || start_sfu
}
# A program beside the testbed, started and waited for (at most 10 s) until it wrote its port
# file; sets $started_pid and $started_port. Its state folder is the testbed's own (its
# certificate, keys and clock) unless another is given, and further arguments go to it.
start_beside() {  # start_beside <binary> <name> <what> [<state folder> [<argument>...]]
  local binary=$1 name=$2 what=$3 state_dir=${4:-$work/testbed}
  shift $(($# < 4 ? $# : 4))
  [ -x "$binary" ] || { echo "the $what $binary is missing"; exit 1; }
  rm -f "$work/$name-ports.json"
  "$binary" --state-dir "$state_dir" --port-file "$work/$name-ports.json" "$@" >>"$work/$name.out" 2>>"$work/$name.err" &
  started_pid=$!
  within 10 test -s "$work/$name-ports.json" || { echo "the $what did not start"; cat "$work/$name.err"; exit 1; }
  started_port=$(jq -r .port "$work/$name-ports.json")
}
# The room server; its port is kept in the testbed's folder, so a restart keeps it.
start_sfu() { start_beside "$sfu" sfu "room server"; sfu_pid=$started_pid; sfu_port=$started_port; }
# The object store; started before a data directory joins, so the deployment document names
# its origin.
start_store() { start_beside "$store" store "object store"; store_pid=$started_pid; store_port=$started_port; }
# The stand-in bot host on the testbed's folder (its ports and certificate), its bots kept in
# $work/bothost, so a start after a stop (or a kill -9) resumes them; sets $bothost_pid and
# $bothost_port.
start_bothost() {
  start_beside "$bothost" bothost "bot host" "$work/bothost" --testbed-dir "$work/testbed"
  bothost_pid=$started_pid
  bothost_port=$started_port
}
stop_bothost() { stop_job "$bothost_pid"; bothost_pid=; }
# The stand-in Discord relay on the testbed's folder (its certificate; its port and world kept
# there, so a start after a stop comes back with both); exports VENLOX_DISCORD_RELAY_URL for
# the program and the bot host started after it; sets $discord_pid and $discord_port.
start_discord_relay() {
  start_beside "$discord" discord "Discord relay"
  discord_pid=$started_pid
  discord_port=$started_port
  export VENLOX_DISCORD_RELAY_URL="https://127.0.0.1:$discord_port"
}
# The program's web links, for a program started afterwards, go through the check's handler
# (scripts/url_handler.sh): Discord's authorisation page becomes the stand-in relay's, loopback
# addresses are fetched, anything else is refused; each link is a line of $work/links/links.log.
use_url_handler() {
  source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/url_handler.sh"
  install_url_handler "$work/links" check "$VENLOX_DISCORD_RELAY_URL" "$work/testbed/cert.pem"
}
# A bot of alice's group made as alice makes one (the stand-in host's pairing code for <app>,
# its preview, `create_bot`) under <name>, with <channel> ("general") granted, and running on
# the host; sets $bot and $bot_request. Needs the bot host started.
start_group_bot() {  # start_group_bot <app> <name> <channel id>
  local app=$1 name=$2 pairing code reply input
  pairing=$(bothost_control /_test/bothost/pair -H 'content-type: application/json' --data-binary "{\"app\":\"$app\"}")
  code=$(jq -r .code <<<"$pairing")
  bot_request=$(jq -r .request_id <<<"$pairing")
  reply=$(batch_as "$alice_data" "$alice" "preview_bot_pairing {\"groupId\":\"$group\",\"code\":\"$code\"}")
  check "alice's preview shows the $app App (${reply:0:200})" \
    test "$(jq -r .ok.app.manifest.name <<<"$reply")" = "$app"
  input=$(jq -nc --arg g "$group" --arg c "$code" --arg a "$(jq -r .ok.app.appHash <<<"$reply")" \
    --arg m "$(jq -r .ok.app.manifestHash <<<"$reply")" --arg ch "$3" --arg n "$name" \
    '{input: {groupId: $g, code: $c, displayName: $n, appHash: $a, manifestHash: $m,
              grants: {channels: [{id: $ch, name: "general"}], history: 0, events: ["created"]}}}')
  reply=$(batch_as "$alice_data" "$alice" "create_bot $input")
  bot=$(jq -r .ok.userId <<<"$reply")
  [ -n "$bot" ] && [ "$bot" != null ] || stop_check "create_bot did not make the $app bot: ${reply:0:300}"
  check "the host runs the $app App under alice's approval" within 90 group_bot_running
}
group_bot_running() {
  test "$(bothost_control /_test/bothost/bots | jq -r --arg r "$bot_request" '.bots[] | select(.request_id == $r) | .report.state')" = running
}
# The group's Discord bridge bot "Bridge" (start_group_bot); sets $bot and $bridge_request.
start_bridge_bot() {  # start_bridge_bot <channel id>
  start_group_bot discord-bridge Bridge "$1"
  bridge_request=$bot_request
}
stop_discord_relay() { stop_job "$discord_pid"; discord_pid=; }
discord_control() { curl -sS --cacert "$work/testbed/cert.pem" "https://127.0.0.1:$discord_port$1" "${@:2}"; }
bothost_control() { curl -sS "http://127.0.0.1:$bothost_port$1" "${@:2}"; }
store_control() { curl -sS --cacert "$work/testbed/cert.pem" "https://127.0.0.1:$store_port$1" "${@:2}"; }
# How many object PUTs have reached the store (counted as they arrive, before any stall).
store_put_count() { store_control /_test/store/requests | jq '[.requests[] | select(.method == "PUT")] | length'; }
control() { curl -sS "http://127.0.0.1:$http_port$1" "${@:2}"; }
code_for() { control "/_test/mail?to=$1" | jq -r '.[-1].code'; }

# A PNG of <width> × <height> random RGB pixels at <path> (written without an image library).
random_png() {  # random_png <path> <width> <height>
  python3 - "$@" <<'PY'
import os, struct, sys, zlib
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = b"".join(b"\0" + os.urandom(w * 3) for _ in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                       + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
PY
}
# A data directory whose server is the testbed, its client policy read from the testbed.
join() {
  local data=$1
  VENLOX_DATA_DIR=$data "$invoke" join_server "{\"link\":\"$join_link\"}" >/dev/null || { echo "join failed"; exit 1; }
  mkdir -p "$data/servers/https_127.0.0.1_$https_port"
  printf '{"url":"http://127.0.0.1:%s/dev/client-policy.json"}\n' "$http_port" \
    >"$data/servers/https_127.0.0.1_$https_port/client-policy-override.json"
}
server_dir() { echo "$1/servers/https_127.0.0.1_$https_port"; }

# One batch process per data directory; `say` sends a line and answers the reply. The coprocess
# execs the runner, so $BATCH_PID is the runner itself: a kill -9 of it is a kill of the program,
# not of a wrapping shell that would leave the program running.
open_batch() {
  coproc BATCH { VENLOX_DATA_DIR=$1 exec "$invoke" --batch 2>>"$batch_err"; }
}
say() {
  echo "$1" >&"${BATCH[1]}"
  local reply
  IFS= read -r -t 60 reply <&"${BATCH[0]}" || reply='{"error":"no answer"}'
  echo "$reply"
}
close_batch() { exec {BATCH[1]}>&-; wait "$BATCH_PID" 2>/dev/null; }
# The batch of <data> with <user> unlocked by the PIN every check sets.
open_unlocked_batch() {  # open_unlocked_batch <data> <user>
  open_batch "$1"
  say 'get_session {}' >/dev/null
  say "unlock {\"userId\":\"$2\",\"pin\":\"1234\"}" >/dev/null
}

# Joins a data directory, opens its batch and signs <email> in there by the mailed code;
# the verify_otp reply is left in $signed_in (not printed: the batch must stay open in the
# caller's shell, which a command substitution would not be).
sign_in_open() {
  local email=$1 data=$2
  join "$data"
  open_batch "$data"
  say "request_otp {\"email\":\"$email\"}" >/dev/null
  signed_in=$(say "verify_otp {\"email\":\"$email\",\"code\":\"$(code_for "$email")\"}")
}

# Signs a user in on a data directory of their own, sets a PIN and publishes the device's
# identity; prints the user id.
enrol() {
  local email=$1 data=$2
  join "$data"
  open_batch "$data"
  say "request_otp {\"email\":\"$email\"}" >/dev/null
  local reply
  reply=$(say "verify_otp {\"email\":\"$email\",\"code\":\"$(code_for "$email")\"}")
  local id
  id=$(jq -r .ok.id <<<"$reply")
  say 'set_pin {"newPin":"1234"}' >/dev/null
  reply=$(say "initialize_identity {\"userId\":\"$id\"}")
  close_batch
  grep -q '"ok"' <<<"$reply" || stop_check "initialize_identity for $email: $reply"
  echo "$id"
}
# Signs <email> in on <data> as a further device of <user>, whose device on <approver data>
# approves it by its code; sets a PIN and finalizes. The new device's batch stays open (call
# it in the caller's shell, not in a command substitution). Sets $approved and $enrolled
# (the approval and the finalize replies).
enrol_further_device() {
  local email=$1 data=$2 approver_data=$3 user=$4 reply request code
  sign_in_open "$email" "$data"
  reply=$(say "start_device_enrollment {\"userId\":\"$user\"}")
  request=$(jq -r .ok.request_id <<<"$reply")
  code=$(jq -r .ok.verification_code <<<"$reply")
  approved=$(batch_as "$approver_data" "$user" \
    "approve_device_enrollment {\"requestId\":\"$request\",\"verificationCode\":\"$code\"}")
  say "await_enrollment_approval {\"requestId\":\"$request\"}" >/dev/null
  say 'set_pin {"newPin":"1234"}' >/dev/null
  enrolled=$(say "finalize_device_enrollment {\"userId\":\"$user\"}")
}
# A whole batch in a process of its own, started as the interface starts (the session, then
# the unlock); prints the replies after those two.
batch_as() {
  local data=$1 user=$2; shift 2
  printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" "$@" |
    VENLOX_DATA_DIR=$data "$invoke" --batch 2>>"$batch_err" | tail -n +3
}
# <user> creates the group "Crew" with its default text channel; sets $replies (the creation
# and the listing answers), $group and $channel.
new_group_with_channel() {
  local data=$1 user=$2
  mapfile -t replies < <(batch_as "$data" "$user" \
    "create_group {\"name\":\"Crew\",\"ownerId\":\"$user\",\"createDefaultTextChannel\":true}" \
    "list_user_groups_with_channels {\"userId\":\"$user\"}")
  group=$(jq -r .ok.id <<<"${replies[0]}")
  channel=$(jq -r --arg g "$group" '.ok[] | select(.id == $g) | .channels[0].id' <<<"${replies[1]}")
}
# Starts the testbed and signs alice in under $work/alice with the group "Crew" and its
# default channel; sets alice_data, alice, replies, group and channel.
start_with_alice_group() {
  start_testbed
  alice_data=$work/alice
  alice=$(enrol alice@example.test "$alice_data")
  new_group_with_channel "$alice_data" "$alice"
  check "alice has a group with its default channel ($channel)" \
    grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"
}
# bob (on $bob_data) joins alice's group $group by her invite as a plain member, her device
# takes in the commit and his device the welcome; sets $joined (the accept and the welcome
# poll answers).
join_bob_by_invite() {
  local invite
  mapfile -t replies < <(batch_as "$alice_data" "$alice" \
    "send_group_invite {\"groupId\":\"$group\",\"inviterId\":\"$alice\",\"inviteeIdentifier\":\"$bob\"}")
  invite=$(batch_as "$bob_data" "$bob" "get_pending_invites {\"userId\":\"$bob\"}" | jq -r '.ok[0].id')
  joined=("$(batch_as "$bob_data" "$bob" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$bob\"}")")
  mapfile -t replies < <(batch_as "$alice_data" "$alice" \
    "process_pending_commits {\"conversationId\":\"$channel\",\"userId\":\"$alice\"}")
  joined+=("$(batch_as "$bob_data" "$bob" "poll_mls_welcomes {\"userId\":\"$bob\"}")")
}
# start_with_alice_group, then bob enrolled under $work/bob and joined to her group by her
# invite; sets bob_data, bob and joined besides what start_with_alice_group sets.
start_with_bob_in_alice_group() {
  start_with_alice_group
  bob_data=$work/bob
  bob=$(enrol bob@example.test "$bob_data")
  join_bob_by_invite
}
# A text channel <name> in alice's group, checked to exist; prints its id.
new_text_channel() {
  local id
  id=$(batch_as "$alice_data" "$alice" \
    "create_channel {\"groupId\":\"$group\",\"name\":\"$1\",\"channelType\":\"text\",\"creatorId\":\"$alice\"}" | jq -r .ok.id)
  [ -n "$id" ] && [ "$id" != null ] || stop_check "alice's group has no #$1"
  echo "$id"
}
# A voice channel "Talk" in alice's group; sets voice.
new_voice_channel() {
  voice=$(batch_as "$alice_data" "$alice" \
    "create_channel {\"groupId\":\"$group\",\"name\":\"Talk\",\"channelType\":\"voice\",\"creatorId\":\"$alice\"}" |
    jq -r .ok.id)
  check "alice's group has a voice channel ($voice)" test -n "$voice" -a "$voice" != null
}
# start_with_bob_in_alice_group, the room server beside the testbed and named in the deployment,
# and a voice channel; sets sfu_url and voice besides.
start_voice_world() {
  start_with_bob_in_alice_group
  start_sfu
  sfu_url=$(jq -r .url "$work/sfu-ports.json")
  control /_test/ds/seed -H 'content-type: application/json' --data-binary "{\"livekit_url\":\"$sfu_url\"}" >/dev/null
  new_voice_channel
}
sfu_control() { curl -sSk "https://127.0.0.1:$sfu_port$1" "${@:2}"; }
# The object store beside the testbed, alice with the group "Crew" and bob joined to it by
# her invite; sets what start_with_bob_in_alice_group sets.
start_with_bob_in_alice_group_and_store() {
  start_testbed
  start_store
  alice_data=$work/alice
  alice=$(enrol alice@example.test "$alice_data")
  new_group_with_channel "$alice_data" "$alice"
  bob_data=$work/bob
  bob=$(enrol bob@example.test "$bob_data")
  join_bob_by_invite
}
# Adds <user> to <group> on the service with <username> and <role>, as an accepted invite
# leaves the directory (the MLS group is not touched).
seed_group_member() {
  control /_test/ds/world >"$work/world-now.json"
  python3 - "$work/world-now.json" "$@" >"$work/seed.json" <<'PY'
import json, sys
world, group_id, user, name, role = json.load(open(sys.argv[1])), *sys.argv[2:6]
group = [g for g in world["groups"] if g["group"]["id"] == group_id][0]
group["members"].append({"user_id": user, "username": name, "role": role, "joined_at": "2026-01-01T00:00:00+00:00"})
print(json.dumps({"groups": [group]}))
PY
  control /_test/ds/seed -H 'content-type: application/json' --data-binary "@$work/seed.json" >/dev/null
}
# A runner of <data> that stays up as the interface's does: signed in and unlocked, subscribed
# to its realtime events and in <rooms> (a JSON list); what it prints goes to $work/<name>.out.
# Its input is a pipe of its own, so the batches started meanwhile do not hold it open.
declare -A listener_pids=()
start_listener() {  # start_listener <name> <data> <user> <rooms json>
  local name=$1 data=$2 user=$3 rooms=$4
  rm -f "$work/$name.stop"
  {
    printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" 'subscribe_realtime {"onEvent":1}' \
      "connect_rooms {\"roomIds\":$rooms,\"userId\":\"$user\",\"username\":\"$name\"}"
    while [ -d "$work" ] && [ ! -e "$work/$name.stop" ]; do sleep 0.1; done
  } | VENLOX_DATA_DIR=$data "$invoke" --batch >"$work/$name.out" 2>>"$batch_err" &
  listener_pids[$name]=$!
}
stop_listener() { touch "$work/$1.stop"; wait "${listener_pids[$1]}" 2>/dev/null; unset "listener_pids[$1]"; }
# Waits up to 30 s (or <tenths> tenths of a second) for an event line of <file> that the jq
# test <filter> accepts.
saw() { within_ms $(( ${3:-300} * 100 )) event_in "$1" "$2"; }
# file_holds <file> <command...>: the command, a test of nothing but the file's bytes, run only
# once the file is no longer in the state (inode, size, modification time) in which the same
# test last failed; a miss while it is. A runner's output only grows, and a test answers the
# same bytes the same way, so a wait over an unchanged file is answered without running the
# test again (a jq run costs about 25 ms of CPU however small the file, and a wait tries ten
# times a second). The state is read before the test reads the file, so bytes written meanwhile
# make the next try run it again.
declare -A file_missed=()
file_holds() {
  local key="$*" state
  state=$(stat -c '%i %s %.9Y' "$1" 2>/dev/null) || return 1
  [ "${file_missed[$key]:-}" = "$state" ] && return 1
  "${@:2}" && return 0
  file_missed[$key]=$state
  return 1
}
event_in() { file_holds "$1" event_in_now "$1" "$2"; }  # event_in <file> <jq filter>
event_in_now() {  # event_in_now <file> <jq filter>: an event line of the file that the filter accepts
  jq -e -s "[.[] | select(has(\"event\")) | .event | select($2)] | length > 0" "$1" >/dev/null 2>&1
}
# A batch runner prints each answer and each event as a line of one JSON object whose only key,
# first on the line, is "ok", "error" or "event". Its answers are found by that tag, without
# reading the whole output as JSON: a jq run costs about 25 ms of CPU however small its input.
answer_tag='^\{"(ok|error)":'
# answer_count <file>: how many answers the runner printed (one still being written counts:
# it is an answer given).
answer_count() {
  local count
  count=$(grep -acE "$answer_tag" "$1" 2>/dev/null)
  echo "${count:-0}"
}
# nth_answer <file> <n>: the n-th answer, as jq -c prints it; nothing while there is none yet or
# it is still being written (a line cut short is no JSON).
nth_answer() {
  local line
  line=$(grep -am "$2" -E "$answer_tag" "$1" 2>/dev/null | sed -n "$2p")
  [ -n "$line" ] && jq -c . <<<"$line" 2>/dev/null
}
# Waits up to 30 s until <room> on the room server holds <count> participants.
room_holds() { within 30 room_count_is "$1" "$2"; }  # room_holds <room> <count>
room_count_is() {
  [ "$(control /_test/sfu/rooms | jq --arg r "$1" '[.rooms[] | select(.name == $r) | .participants[]] | length')" = "$2" ]
}
posts_to() { jq -r --arg p "$1" 'select(.path == $p) | .seq' "$work/testbed/requests.jsonl" | wc -l; }
# A jq query over the testbed's saved world (written after every change).
world() { control /_test/ds/world | jq "$@"; }
# Three pages read in one batch of <user> on <data>, each with the cursor the one before
# returned. <read> is the read command with its arguments up to the cursor, for example
# 'read_dm_messages {"dmChannelId":"x","limit":50'. Sets $sizes, $first_page and $cursor
# (what the last page returned).
read_three_pages() {
  local data=$1 user=$2 read=$3 reply call
  open_batch "$data"
  say 'get_session {}' >/dev/null
  say "unlock {\"userId\":\"$user\",\"pin\":\"1234\"}" >/dev/null
  cursor=null
  sizes=()
  for call in 1 2 3; do
    reply=$(say "$read,\"cursor\":$cursor}")
    sizes+=("$(jq '.ok.messages | length' <<<"$reply")")
    [ "$call" = 1 ] && first_page=$reply
    cursor=$(jq -c '.ok.next_cursor' <<<"$reply")
  done
  close_batch
}
