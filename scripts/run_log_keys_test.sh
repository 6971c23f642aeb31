#!/usr/bin/env bash
# The run command's own log and release keys: made at the first run in a private folder, kept
# after it, taken over from a testbed that made its log keys before, another install's not the
# same, the stand-in log signing with them when given the folder, and a release key pair whose
# signatures verify.
# Usage: run_log_keys_test.sh <venlox-testbed>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/tests/within.sh"
testbed=$1
work=$(mktemp -d)
testbed_pid=
source "$root/tools/tests/stop_jobs.sh"
trap 'stop_jobs "$testbed_pid"; rm -rf "$work"' EXIT
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
mode_of() { stat -c %a "$1"; }
size_of() { stat -c %s "$1"; }
# The keys a testbed on <state folder> announces, given the further arguments: "root log".
announced() {  # announced <state folder> [<argument>...]
  local state=$1
  shift
  rm -f "$work/ports.json"
  "$testbed" --state-dir "$state" --port-file "$work/ports.json" --http3 0 "$@" >/dev/null 2>"$work/testbed.err" &
  testbed_pid=$!
  within 30 test -s "$work/ports.json" || { cat "$work/testbed.err" >&2; echo "FAILED: the testbed reported no ports" >&2; exit 1; }
  kill "$testbed_pid"
  wait "$testbed_pid" || true
  testbed_pid=
  jq -r '.tlog_root_key + " " + .tlog_log_key' "$work/ports.json"
}

printed=$(bash "$root/scripts/run_log_keys.sh" "$work/keys")
check "it prints the public release key file it keeps" test "$printed" = "$(base64 -w0 "$work/keys/release.pub")"
check "the folder is this user's alone" test "$(mode_of "$work/keys")" = 700
for file in root_key.seed log_key.seed release.sec; do
  check "$file is this user's alone" test "$(mode_of "$work/keys/$file")" = 600
done
check "the log seeds are 32 bytes each" test "$(size_of "$work/keys/root_key.seed"):$(size_of "$work/keys/log_key.seed")" = 32:32
check "the two log seeds differ" bash -c "! cmp -s '$work/keys/root_key.seed' '$work/keys/log_key.seed'"
check "nothing else is left in the folder" test "$(ls "$work/keys" | tr '\n' ' ')" = "log_key.seed release.pub release.sec root_key.seed "
cp -r "$work/keys" "$work/before"
check "a later run prints the same key" test "$(bash "$root/scripts/run_log_keys.sh" "$work/keys")" = "$printed"
check "and keeps every file" diff -r "$work/before" "$work/keys"
check "another install makes other keys" test "$(bash "$root/scripts/run_log_keys.sh" "$work/other")" != "$printed"
check "and other log seeds" bash -c "! cmp -s '$work/keys/root_key.seed' '$work/other/root_key.seed'"
printf 'a release\n' >"$work/package"
minisign -S -s "$work/keys/release.sec" -m "$work/package" -x "$work/package.minisig" -t "version:9.9.9" >/dev/null </dev/null
check "the release key signs what its public half verifies" \
  minisign -V -q -p "$work/keys/release.pub" -m "$work/package" -x "$work/package.minisig"
check "which another install's key does not" \
  bash -c "! minisign -V -q -p '$work/other/release.pub' -m '$work/package' -x '$work/package.minisig' 2>/dev/null"
rm "$work/keys/release.pub"
bash "$root/scripts/run_log_keys.sh" "$work/keys" >/dev/null
check "a release pair left half made is made again" \
  bash -c "minisign -S -s '$work/keys/release.sec' -m '$work/package' -x '$work/again.minisig' </dev/null >/dev/null &&
           minisign -V -q -p '$work/keys/release.pub' -m '$work/package' -x '$work/again.minisig'"

# The stand-in log signs with the folder's seeds: the same keys from two state folders, none
# made in either, and other keys from another install's folder.
first=$(announced "$work/state-a" --tlog-keys "$work/keys")
check "the testbed announces two keys in hex" grep -Eqx '[0-9a-f]+ [0-9a-f]+' <<<"$first"
check "another state folder with the same keys announces the same" \
  test "$(announced "$work/state-b" --tlog-keys "$work/keys")" = "$first"
check "no seed was made in the state folder" bash -c "! ls '$work/state-a/tlog/'*.seed 2>/dev/null"
check "another install's keys are announced as other keys" \
  test "$(announced "$work/state-c" --tlog-keys "$work/other")" != "$first"
# A testbed that made its own log keys before: its seeds are taken over, so the log it kept
# stays signed by the keys announced.
own=$(announced "$work/older")
bash "$root/scripts/run_log_keys.sh" "$work/adopted" "$work/older/tlog" >/dev/null
check "an older testbed's log keys are taken over" test "$(announced "$work/older" --tlog-keys "$work/adopted")" = "$own"
[ "$failures" = 0 ] && echo "run_log_keys: all checks passed"
exit "$failures"
