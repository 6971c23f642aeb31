#!/usr/bin/env bash
# The in-app terminal through venlox-invoke --batch: refused while switched off, then a real
# login shell on a pseudo-terminal whose output prints as byte events and ends with the end
# line; closing it leaves no process behind, not even a zombie.
# Usage: invoke_terminal_test.sh <venlox-invoke>
set -uo pipefail
invoke=$1
work=$(mktemp -d)
runner=""
source "$(dirname "$0")/stop_jobs.sh"
cleanup() {
  stop_jobs "$runner"
  rm -rf "$work"
}
trap cleanup EXIT
export VENLOX_DATA_DIR=$work/data
unset VENLOX_DELIVERY_URL
export SHELL=/bin/sh
# The login shell reads the test's own (empty) profile, not the user's.
export HOME=$work/home
mkdir -p "$HOME"

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
source "$(dirname "$0")/within.sh"

disabled='the in-app terminal is disabled on this device — turn it on in Settings › Security before opening a shell'
missing_header='terminal_write: missing or invalid x-terminal-id header'
cat >"$work/off" <<'LINES'
get_terminal_enabled
terminal_open {"rows": 24, "cols": 80, "onOutput": 1}
terminal_write {}
terminal_write raw {"headers": {"x-terminal-id": "\u00e9"}, "text": "x"}
terminal_write raw {"headers": {"x-terminal-id": "7"}, "text": ""}
LINES
"$invoke" --batch <"$work/off" >"$work/off.out" 2>"$work/off.err"
check "the switched-off batch exits 0" test $? -eq 0
check "the switch reads off without a file" test "$(sed -n 1p "$work/off.out")" = '{"ok":false}'
refusal=$(sed -n 2p "$work/off.out" | jq -r .error)
check "terminal_open is refused with the disabled text ($refusal)" test "$refusal" = "$disabled"
check "the refusal is 109 bytes" test "$(printf '%s' "$refusal" | wc -c)" -eq 109
check "a JSON body without the header fails on the header" test "$(sed -n 3p "$work/off.out" | jq -r .error)" = "$missing_header"
check "a header byte above 0x7E fails on the header" test "$(sed -n 4p "$work/off.out" | jq -r .error)" = "$missing_header"
check "an empty write to an unknown id answers null" test "$(sed -n 5p "$work/off.out")" = '{"ok":null}'
check "nothing else printed" test "$(wc -l <"$work/off.out")" -eq 5

# The switched-on run, fed line by line so that the close comes after the shell has ended.
mkfifo "$work/in"
"$invoke" --batch <"$work/in" >"$work/on.out" 2>"$work/on.err" &
runner=$!
exec {feed}>"$work/in"
answers() { grep -vc '"event"' "$work/on.out"; }
answered() { [ "$(answers)" -ge "$1" ]; }
printf '%s\n' 'set_terminal_enabled {"enabled": true}' 'terminal_open {"rows": 24, "cols": 80, "onOutput": 1}' >&"$feed"
check "the switch and the open are answered" within 30 answered 2
check "the switch is set" test "$(grep -v '"event"' "$work/on.out" | sed -n 1p)" = '{"ok":null}'
check "the first terminal is \"1\"" test "$(grep -v '"event"' "$work/on.out" | sed -n 2p)" = '{"ok":"1"}'
check "the file holds the switch" test "$(cat "$VENLOX_DATA_DIR/device-settings.json")" = $'{\n  "terminal_enabled": true\n}'
check "the file is owner-only" test "$(stat -c %a "$VENLOX_DATA_DIR/device-settings.json")" = 600
printf '%s\n' 'terminal_write raw {"headers": {"x-terminal-id": "1"}, "text": "echo $TERM; stty size; exit\n"}' >&"$feed"
ended() { grep -qx '{"event":{"end":true}}' "$work/on.out"; }
check "the output ends with the end line" within 30 ended
decoded() { jq -r 'select(.event.bytes_b64 != null) | .event.bytes_b64' "$work/on.out" | while read -r b; do printf '%s' "$b" | base64 -d; done; }
output=$(decoded | tr -d '\r')
check "the shell names its terminal type" grep -q 'xterm-256color' <<<"$output"
check "the terminal has the size it was opened with" grep -q '24 80' <<<"$output"
check "the end line comes after every byte line" test "$(grep '"event"' "$work/on.out" | tail -n 1)" = '{"event":{"end":true}}'
check "the write was answered" within 30 answered 3
# The shell has ended and waits to be reaped until the terminal is closed.
zombie() { ps -o stat= --ppid "$runner" | grep -q '^Z'; }
check "the ended shell waits for the close" within 30 zombie
printf '%s\n' 'terminal_close {"terminalId": "1"}' 'terminal_close {"terminalId": "1"}' >&"$feed"
check "both closes are answered" within 30 answered 5
check "the closes answer null" test "$(grep -v '"event"' "$work/on.out" | sed -n '4,5p' | sort -u)" = '{"ok":null}'
check "no process of the shell is left" test -z "$(ps -o pid= --ppid "$runner")"
exec {feed}>&-
wait "$runner"
status=$?
runner=""
check "the runner exits 0 (status $status)" test "$status" -eq 0

[ "$failures" -eq 0 ] || { echo "--- on.out"; cat "$work/on.out"; echo "--- on.err"; tail -n 20 "$work/on.err"; }
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
