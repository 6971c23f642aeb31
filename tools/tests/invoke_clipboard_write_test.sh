#!/usr/bin/env bash
# Writing the clipboard through the headless runner under Xvfb: the runner exits 0 (it used
# to die freeing an invalid pointer on every call) and answers false, since it has no
# clipboard of its own to put the text on; a true would claim a copy that was not made.
# That a copy from the window reaches the clipboard is window_shell_test.sh's.
# Usage: invoke_clipboard_write_test.sh <venlox-invoke>
set -uo pipefail
invoke=$1
if ! command -v xvfb-run >/dev/null; then
  echo "SKIP: xvfb-run is not installed"
  exit 77
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# No session bus: with a display and no bus address, D-Bus would autolaunch one whose
# babysitter kills its old process id three seconds after the display ends.
answer=$(DBUS_SESSION_BUS_ADDRESS=disabled: xvfb-run -a "$invoke" --data-dir "$data" write_clipboard_text '{"text":"a"}')
status=$?
echo "status $status, answer '$answer'"
[ "$status" -eq 0 ] || exit 1
[ "$answer" = false ] || exit 1
