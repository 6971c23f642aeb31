# signal_jobs <signal> <pid>...: sends the signal to those of the given background processes of
# this shell that still run; empty arguments are skipped. A job that has ended was reaped by the
# shell when it did, so its process id is free again: on a busy machine (ids wrap at 32768, and
# every thread takes one) it soon names another process, perhaps a thread of another test's
# window, which a plain kill of the saved id would end instead (a signal sent to any thread's
# id reaches its whole program).
signal_jobs() {
  local signal=$1 running pid
  shift
  running=" $(jobs -pr | tr '\n' ' ') "
  for pid in "$@"; do
    [[ -n "$pid" && "$running" == *" $pid "* ]] && kill "-$signal" "$pid" 2>/dev/null
  done
  return 0
}
# stop_jobs <pid>...: ends with SIGTERM those of the given background processes that still run.
stop_jobs() { signal_jobs TERM "$@"; }
# A desktop session a check starts (dbus-run-session and its program) does not end with its
# bus: the bus starts services when they are first asked for (the accessibility bus launcher
# with a bus of its own, dconf-service, a check's stand-in tray host), and when the bus goes
# they are handed to pid 1 and live on. Checks run side by side, so nothing is ended by its
# name. Each session is started marked instead: every process started in it, whatever its
# parent is by then, carries VENLOX_SESSION_MARK=<this check's shell>:<the session's process>
# in its environment (the bus hands its own environment to what it starts), and only what
# carries the mark is ended. The check's shell is part of the mark because the session's id
# alone is freed when it ends and soon names another check's session.
# marked_session <command...>: the command in place of the calling background job, marked;
# started as `marked_session dbus-run-session -- <program> &`, $! names the session.
marked_session() {
  export VENLOX_SESSION_MARK=$$:$BASHPID
  exec "$@"
}
# session_left <session pid>: the process ids of what still runs with that session's mark.
session_left() {
  grep -lzx -- "VENLOX_SESSION_MARK=$$:$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}
session_gone() { [ -z "$(session_left "$1")" ]; }
running_job() { [[ " $(jobs -pr | tr '\n' ' ') " == *" $1 "* ]]; }
session_ended() { ! running_job "$1"; }
# end_session <session pid>: the session's program ends (SIGTERM to what the session runs
# beside its bus; a second start of the program would only hand over to the first) within
# 30 s, the session then stops its bus and ends (SIGTERM after those 30 s, SIGKILL 10 s
# later), and whatever it left behind is ended: SIGTERM, and SIGKILL to what still runs 10 s
# later. An empty argument is skipped; a session that has already ended only has what it
# left ended.
end_session() {
  local session=$1 program left
  [ -n "$session" ] || return 0
  if running_job "$session"; then
    program=$(pgrep -P "$session" | grep -vxF "$(pgrep -P "$session" -x dbus-daemon)")
    [ -n "$program" ] && kill $program 2>/dev/null
    within 30 session_ended "$session" || kill "$session" 2>/dev/null
    within 10 session_ended "$session" || kill -KILL "$session" 2>/dev/null
  fi
  wait "$session" 2>/dev/null
  left=$(session_left "$session")
  [ -n "$left" ] || return 0
  kill $left 2>/dev/null
  within 10 session_gone "$session" && return 0
  left=$(session_left "$session")
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
  # A killed process is gone only once its memory is freed; on a loaded machine that takes a while.
  within 60 session_gone "$session"
}
# end_sessions <session pid>...: end_session for each.
end_sessions() {
  local session
  for session in "$@"; do end_session "$session"; done
  return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/within.sh"
