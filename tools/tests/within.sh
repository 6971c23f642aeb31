# within <seconds> <command...>: runs the command until it succeeds, every tenth of a second,
# and gives up only once both that many seconds have passed by the clock and it has been tried
# ten times a second's worth. A limit by the clock alone gives up early on a loaded machine,
# where a starved check may wake once or twice in the whole wait and never see its condition
# come; a count alone stretches with the command's own time. within_ms takes the limit in
# milliseconds.
# The names inside are prefixed: a checked function sees the caller's variables, not ours.
within_ms() {
  local _within_end=$(( ${EPOCHREALTIME/[.,]/} / 1000 + $1 )) _within_tries=$(( $1 / 100 )) _within_tried=0
  shift
  until "$@"; do
    _within_tried=$(( _within_tried + 1 ))
    (( ${EPOCHREALTIME/[.,]/} / 1000 >= _within_end && _within_tried >= _within_tries )) && return 1
    sleep 0.1
  done
}
within() { within_ms $(( $1 * 1000 )) "${@:2}"; }
