# within <seconds> <command...>: runs the command until it succeeds, for at most that many
# seconds by the clock (a count of tries would stretch with the command's own time on a busy
# machine, and shrink with nothing). within_ms takes the limit in milliseconds.
# The names inside are prefixed: a checked function sees the caller's variables, not ours.
within_ms() {
  local _within_end=$(( ${EPOCHREALTIME/[.,]/} / 1000 + $1 ))
  shift
  until "$@"; do
    (( ${EPOCHREALTIME/[.,]/} / 1000 >= _within_end )) && return 1
    sleep 0.1
  done
}
within() { within_ms $(( $1 * 1000 )) "${@:2}"; }
