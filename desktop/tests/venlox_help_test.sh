#!/usr/bin/env bash
# `venlox --help` answers before any start-up step: usage on standard output, status 0,
# no display opened, no single-instance lock taken, no data directory made. A start without
# a display says which one it tried and how to run the program instead.
# Usage: venlox_help_test.sh <venlox>
set -uo pipefail
venlox=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

for flag in --help -h; do
  # A display that does not exist: opening it would fail the run.
  env -u WAYLAND_DISPLAY DISPLAY=:987 XDG_RUNTIME_DIR="$work/run" VENLOX_DATA_DIR="$work/data" \
    timeout 20 "$venlox" "$flag" >"$work/out" 2>"$work/err"
  status=$?
  check "$flag exits 0 (status $status)" test "$status" -eq 0
  check "$flag prints the usage" grep -q '^usage: venlox' "$work/out"
  check "$flag names the data directory variable" grep -q 'VENLOX_DATA_DIR' "$work/out"
  check "$flag writes nothing to standard error" test ! -s "$work/err"
  check "$flag takes no single-instance lock" test -z "$(ls -A "$work/run")"
  check "$flag makes no data directory" test ! -e "$work/data"
done

# A start with no screen to draw on says which display it tried and how to run it instead.
for display in unset :987; do
  if [ "$display" = unset ]; then
    env -u WAYLAND_DISPLAY -u DISPLAY XDG_RUNTIME_DIR="$work/run" VENLOX_DATA_DIR="$work/data-$display" \
      timeout 20 "$venlox" >"$work/out" 2>"$work/err"
    status=$?
    named='no display is set (neither DISPLAY nor WAYLAND_DISPLAY)'
  else
    env -u WAYLAND_DISPLAY DISPLAY="$display" XDG_RUNTIME_DIR="$work/run" VENLOX_DATA_DIR="$work/data-$display" \
      timeout 20 "$venlox" >"$work/out" 2>"$work/err"
    status=$?
    named="the X display \"$display\" cannot be opened"
  fi
  check "without a display ($display) the start ends with status 1 (status $status)" test "$status" -eq 1
  check "and says what is missing: $named" grep -qF "venlox: cannot open the window: $named." "$work/err"
  check "and how to run it" grep -qF 'xvfb-run -a venlox' "$work/err"
  rm -rf "$work/run" && mkdir -m 700 "$work/run"
done

echo "$failures failure(s)"
test "$failures" -eq 0
