#!/usr/bin/env bash
# venlox-invoke --batch on the real binary: one answer line per command line, in order,
# from one process; unreadable lines and unknown commands answered and passed over.
# Usage: invoke_batch_test.sh <venlox-invoke>
set -uo pipefail
invoke=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VENLOX_DATA_DIR=$work/data
unset VENLOX_DELIVERY_URL

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
line() { sed -n "$1p" "$work/out"; }

# The two calls of the runner's own acceptance check.
printf 'get_diagnostics {}\nlist_known_accounts {}\n' | "$invoke" --batch >"$work/out" 2>"$work/err"
status=$?
check "the batch exits 0 (status $status)" test "$status" -eq 0
check "two commands give two lines" test "$(wc -l <"$work/out")" -eq 2
check "the first answers the diagnostics report" grep -q '^{"ok":"Venlox diagnostics' <(line 1)
check "the second answers on its own line" grep -Eq '^\{"(ok|error)":' <(line 2)
check "one process started for the whole batch" test "$(grep -c 'log opened' "$VENLOX_DATA_DIR/logs/venlox.log")" -eq 1

# Every sort of line, answered in order: arguments omitted, blank lines skipped, a
# command that fails, arguments that are not JSON, an unknown command, and a later line
# still run after all of them.
cat >"$work/lines" <<'LINES'
get_media_permission_status

   	
set_revoke_media_on_exit {"enabled": true}
set_revoke_media_on_exit {}
open_privacy_settings {"kind": "camera"}
parse_join_link {"link": "venlox://join/chat.example.org#AQ
no_such_command {"a": 1}
	get_media_permission_status	{}  
LINES
printf 'take_join_link {}' >>"$work/lines"  # a last line without its newline
"$invoke" --batch <"$work/lines" >"$work/out" 2>"$work/err"
status=$?
check "a batch with failing lines still exits 0 (status $status)" test "$status" -eq 0
check "eight answered lines, blank ones skipped" test "$(wc -l <"$work/out")" -eq 8
check "a line without JSON sends {}" grep -q '^{"ok":{"camera":"perSession"' <(line 1)
check "a command's answer" grep -qx '{"ok":null}' <(line 2)
check "missing arguments fail that line" grep -Eq '^\{"error":"invalid args `enabled` for command `set_revoke_media_on_exit`' <(line 3)
check "a command's failure text" grep -qx '{"error":"no per-application privacy settings on this platform"}' <(line 4)
check "text that is not JSON fails that line" grep -Eq '^\{"error":"the arguments of parse_join_link are not JSON: ' <(line 5)
check "an unknown command fails that line" grep -qx '{"error":"Command no_such_command not found"}' <(line 6)
check "tabs and trailing blanks around a line" grep -q '^{"ok":{"camera":"perSession"' <(line 7)
check "the last line, without a newline, runs too" grep -qx '{"ok":null}' <(line 8)
check "every output line is one JSON object" \
  python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$work/out"

# A raw body from a file: staged bytes in this process, which a send of the same batch can
# name; an unreadable file fails only its line.
printf 'picture bytes' >"$work/body.bin"
printf 'stage_attachment @%s\nstage_attachment @%s\n' "$work/body.bin" "$work/missing.bin" |
  "$invoke" --batch >"$work/out" 2>"$work/err"
check "a file's bytes are staged" grep -Eq '^\{"ok":\{"id":"[^"]+"' <(line 1)
check "a missing file fails its line" grep -q "^{\"error\":\"cannot read $work/missing.bin: " <(line 2)

# A batch takes its commands only from standard input.
"$invoke" --batch get_diagnostics </dev/null >/dev/null 2>"$work/err"
status=$?
check "a command argument with --batch is refused (status $status)" test "$status" -eq 2
check "and says why" grep -q 'reads its commands from standard input' "$work/err"

"$invoke" --help >"$work/out" 2>"$work/err"
status=$?
check "--help exits 0 (status $status)" test "$status" -eq 0
check "--help prints the usage with --batch on standard output" grep -q -- '--batch' "$work/out"

echo "$failures failure(s)"
test "$failures" -eq 0
