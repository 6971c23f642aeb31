#!/usr/bin/env bash
# Ending a marked desktop session (end_session) ends everything started in it, wherever it
# went, and nothing else: a service that left the session's process tree and session (setsid),
# one that ignores SIGTERM, and what a session left behind after ending on its own; while the
# same program started by this shell outside any session, and a second session, run on.
# Usage: session_end_test.sh
set -uo pipefail
command -v dbus-run-session >/dev/null || { echo "SKIP: no dbus-run-session here"; exit 77; }
command -v setsid >/dev/null || { echo "SKIP: no setsid here"; exit 77; }
source "$(dirname "$0")/stop_jobs.sh"
work=$(mktemp -d)
bystander=
sessions=()
trap 'end_sessions "${sessions[@]}"; stop_jobs "$bystander"; rm -rf "$work"' EXIT
failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# A service is known by its process id and its start time: once it has ended its id is free,
# and on a machine busy with other checks (ids wrap at 32768 there) another process soon has
# it, which is not the service running on.
# stat_field <pid> <field>: a field of the process's stat (3 its state, 22 its start time in
# clock ticks since boot), counted past the command name, which may hold spaces.
stat_field() {
  local field=$(($2 - 2)) stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  set -- ${stat##*) }
  echo "${!field}"
}
alive() {  # alive <pid> [<start time>]
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null && [ "$(stat_field "$1" 3)" != Z ] &&
    { [ -z "${2:-}" ] || [ "$(stat_field "$1" 22)" = "$2" ]; }
}
dead() { [ -n "${1:-}" ] && ! alive "$@"; }
# A killed process is no longer found by its mark once its memory is gone, a moment before it
# is a zombie; on a loaded machine that moment stretches, so its end is waited for.
ended() { within 60 dead "$@"; }
written() { [ -s "$1" ]; }
pid_in() { cat "$1" 2>/dev/null; }
# service <name.service>: the service's id and start time, as alive and dead take them.
service() { cat "$work/$1.id" 2>/dev/null; }
# known <name.service>: notes the start time of the service whose id the file holds.
known() { local pid start; pid=$(pid_in "$work/$1") && start=$(stat_field "$pid" 22) && echo "$pid $start" >"$work/$1.id"; }
services_alive() { alive $(service "$1.detached") && alive $(service "$1.stubborn"); }
services_dead() { dead $(service "$1.detached") && dead $(service "$1.stubborn"); }
# start_session <name> <program's last step>: a marked session whose program starts a
# service that leaves the session's tree for a session of its own (its pid in
# <name>.detached) and one that ignores SIGTERM (<name>.stubborn), then runs its last step
# ("exec sleep infinity" to run until it is ended, "exit 0" to end by itself); sets session.
start_session() {
  local name=$1 last=$2
  marked_session dbus-run-session -- bash -c '
    setsid -f bash -c "echo \$\$ >\"$0.detached\"; exec sleep infinity"
    bash -c "trap \"\" TERM; echo \$\$ >\"$0.stubborn\"; exec sleep infinity" &
    while [ ! -s "$0.detached" ] || [ ! -s "$0.stubborn" ]; do sleep 0.05; done
    '"$last" "$work/$name" >"$work/$name.out" 2>&1 &
  session=$!
  sessions+=("$session")
  within 20 written "$work/$name.detached" && within 20 written "$work/$name.stubborn" &&
    known "$name.detached" && known "$name.stubborn"
}

sleep infinity &
bystander=$!
check "the first session starts its services" start_session first 'exec sleep infinity'
first=$session
check "the second session starts its services" start_session second 'exec sleep infinity'
second=$session
first_detached=$(service first.detached) first_stubborn=$(service first.stubborn)
check "the detached service leads a session of its own" test "$(ps -o sid= -p "${first_detached% *}" | tr -d ' ')" = "${first_detached% *}"

end_session "$first"
check "the first session has ended" session_ended "$first"
check "its detached service has ended" ended $first_detached
check "its service that ignores SIGTERM has ended" ended $first_stubborn
check "nothing with its mark runs" session_gone "$first"
check "the same program started outside any session runs on" alive "$bystander"
check "the second session runs on" running_job "$second"
check "and its services run on" services_alive second

# A session whose program ends by itself ends with it and its bus, but what it started lives
# on, handed to pid 1; ending the ended session ends that.
check "the third session starts its services" start_session third 'exit 0'
third=$session
check "the third session ends by itself" within 60 session_ended "$third"
third_detached=$(service third.detached) third_stubborn=$(service third.stubborn)
check "what it started outlives it" alive $third_detached
end_session "$third"
check "ending it ends its detached service" ended $third_detached
check "and its service that ignores SIGTERM" ended $third_stubborn
check "the second session still runs" running_job "$second"

end_session "$second"
check "the second session ends with its services" within 60 services_dead second
# What a miss leaves to look at: each service's state, and what still carries the mark.
if ! services_dead second; then
  for service in detached stubborn; do
    read -r pid start <<<"$(service "second.$service")"
    echo "  second.$service ($pid, started at $start, now $(stat_field "$pid" 22 || echo gone)): $(ps -o stat=,sid=,ppid=,args= -p "$pid" 2>/dev/null || echo gone)"
  done
  echo "  marked still: $(session_left "$second" | tr '\n' ' ')"
fi
check "the bystander still runs after every session ended" alive "$bystander"
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
