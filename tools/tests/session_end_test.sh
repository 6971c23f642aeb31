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
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
dead() { ! alive "$1"; }
# A killed process is no longer found by its mark once its memory is gone, a moment before it
# is a zombie; on a loaded machine that moment stretches, so its end is waited for.
ended() { within 60 dead "$1"; }
written() { [ -s "$1" ]; }
pid_in() { cat "$1" 2>/dev/null; }
services_alive() { alive "$(pid_in "$work/$1.detached")" && alive "$(pid_in "$work/$1.stubborn")"; }
services_dead() { dead "$(pid_in "$work/$1.detached")" && dead "$(pid_in "$work/$1.stubborn")"; }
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
  within 20 written "$work/$name.detached" && within 20 written "$work/$name.stubborn"
}

sleep infinity &
bystander=$!
check "the first session starts its services" start_session first 'exec sleep infinity'
first=$session
check "the second session starts its services" start_session second 'exec sleep infinity'
second=$session
first_detached=$(pid_in "$work/first.detached") first_stubborn=$(pid_in "$work/first.stubborn")
check "the detached service leads a session of its own" test "$(ps -o sid= -p "$first_detached" | tr -d ' ')" = "$first_detached"

end_session "$first"
check "the first session has ended" session_ended "$first"
check "its detached service has ended" ended "$first_detached"
check "its service that ignores SIGTERM has ended" ended "$first_stubborn"
check "nothing with its mark runs" session_gone "$first"
check "the same program started outside any session runs on" alive "$bystander"
check "the second session runs on" running_job "$second"
check "and its services run on" services_alive second

# A session whose program ends by itself ends with it and its bus, but what it started lives
# on, handed to pid 1; ending the ended session ends that.
check "the third session starts its services" start_session third 'exit 0'
third=$session
check "the third session ends by itself" within 60 session_ended "$third"
third_detached=$(pid_in "$work/third.detached") third_stubborn=$(pid_in "$work/third.stubborn")
check "what it started outlives it" alive "$third_detached"
end_session "$third"
check "ending it ends its detached service" ended "$third_detached"
check "and its service that ignores SIGTERM" ended "$third_stubborn"
check "the second session still runs" running_job "$second"

end_session "$second"
check "the second session ends with its services" within 60 services_dead second
# What a miss leaves to look at: each service's state, and what still carries the mark.
if ! services_dead second; then
  for service in detached stubborn; do
    pid=$(pid_in "$work/second.$service")
    echo "  second.$service ($pid): $(ps -o stat=,sid=,ppid=,args= -p "$pid" 2>/dev/null || echo gone)"
  done
  echo "  marked still: $(session_left "$second" | tr '\n' ' ')"
fi
check "the bystander still runs after every session ended" alive "$bystander"
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
