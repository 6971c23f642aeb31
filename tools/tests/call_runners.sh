# The steps of a check with two batch runners in a call, alice and bob, each fed through its
# own descriptor ($alice_in, $bob_in) and printing into $work/<name>.out; alice's runner is
# $alice_pid. Sourced after testbed_session.sh and voice_pulse.sh.
to_alice() { printf '%s\n' "$@" >&"$alice_in"; }
to_bob() { printf '%s\n' "$@" >&"$bob_in"; }
join_line() {  # join_line <user> <name>
  echo "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$1\",\"displayName\":\"$2\",\"audioProcessing\":$apm_off,\"groupId\":\"$group\"}"
}
# apart_from_runners <command...>: the command in place of the calling background job, without
# the runners' input descriptors; started as `apart_from_runners <program>... &`, $! names the
# program. A process that held one would keep that runner's input open after end_runners closes
# it: the runner, its call and its sound server ran on until the process ended (a frame reader
# given 120 s kept a finished check running that long).
apart_from_runners() { exec "$@" {alice_in}>&- {bob_in}>&-; }
# The share and camera events of a runner, in order, as compact JSON lines.
events() { jq -c -s '[.[] | select(has("event")) | .event | select(.type | test("^(local|remote)_"))] | .[]' "$1"; }
# alice's capture helpers.
helpers() { pgrep -P "$alice_pid" -f venlox-capture-linux | tr '\n' ' '; }
no_helper() { [ -z "$(helpers)" ]; }
# runners_ended: neither runner still runs (asked of the shell's own jobs, as stop_jobs asks).
runners_ended() {
  local running
  running=" $(jobs -pr | tr '\n' ' ') "
  [[ "$running" != *" $alice_pid "* && "$running" != *" $bob_pid "* ]]
}
# Ends both runners' input and waits for them; after a failure prints what each answered and
# wrote on its standard error.
end_runners() {
  to_alice 'wait 1'
  to_bob 'wait 1'
  exec {alice_in}>&- {bob_in}>&-
  # With their input closed the runners end within seconds: one that runs on is held open by a
  # process that kept a copy of its input (apart_from_runners starts one without).
  check "both runners end once their input is closed" within 60 runners_ended
  wait "$alice_pid" "$bob_pid"
  [ "$failures" = 0 ] && return
  for who in alice bob; do
    echo "--- $who's answers and events"; cat "$work/$who.out"
    echo "--- $who's standard error"; tail -30 "$work/$who.err"
  done
}
