#!/usr/bin/env bash
# A runtime folder that another user owns: that user holds the single-instance lock in it and
# listens on the socket a venlox start would hand its join link to. A venlox start with
# XDG_RUNTIME_DIR naming that folder does not use it: it takes its private folder below
# TMPDIR, becomes the first instance there, and the other user's listener receives nothing.
# Usage: single_instance_owner_test.sh <venlox>
set -uo pipefail
venlox=$1
if [ "$(id -u)" != 0 ]; then echo "giving a folder to another user needs root; skipped"; exit 77; fi
other=65534
work=$(mktemp -d)
listener_pid=
source "$(dirname "$0")/../../tools/tests/stop_jobs.sh"
trap 'stop_jobs "$listener_pid"; rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 700 "$work/xdg" "$work/tmp"
chown "$other:$other" "$work/xdg"
mkdir -m 755 "$work/data"
: >"$work/received"
chown "$other" "$work/received"

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# The name a start of this program with this data folder looks for (the instance key).
key=$(python3 - "$(readlink -f "$venlox")" "$(id -u)" "$work/data" <<'PY'
import hashlib, sys
exe, uid, data = sys.argv[1:]
h = hashlib.sha256(b"venlox-single-instance-v1\0" + exe.encode() + b"\0" + uid.encode() + b"\0" + data.encode())
print(h.hexdigest()[:32])
PY
)
# The other user takes the lock and listens there, keeping whatever a start hands over.
setpriv --reuid="$other" --regid="$other" --clear-groups /usr/bin/python3 - "$work/xdg" "$key" "$work/received" <<'PY' &
import fcntl, os, socket, sys
folder, key, received = sys.argv[1:]
lock = open(os.path.join(folder, f"venlox-{key}.lock"), "w")
fcntl.flock(lock, fcntl.LOCK_EX)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(os.path.join(folder, f"venlox-{key}.sock"))
server.listen()
while True:
    conn, _ = server.accept()
    data = conn.recv(65536)
    with open(received, "ab") as out:
        out.write(data)
    conn.close()
PY
listener_pid=$!
for _ in $(seq 1 100); do [ -S "$work/xdg/venlox-$key.sock" ] && break; sleep 0.05; done
check "the other user listens in its folder" test -S "$work/xdg/venlox-$key.sock"

# A start with a join link and no display: it runs until it needs the window, or hands over.
env -u WAYLAND_DISPLAY DISPLAY=:987 XDG_RUNTIME_DIR="$work/xdg" TMPDIR="$work/tmp" VENLOX_DATA_DIR="$work/data" \
  timeout 60 "$venlox" 'venlox://join/example.org#abc' >"$work/out" 2>"$work/err"
status=$?
# The listener takes connections in turn and closes each once it has kept what came: when it
# has closed the other user's own closing mark, anything the start handed over before it is in
# the file too.
setpriv --reuid="$other" --regid="$other" --clear-groups timeout 30 /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.connect(sys.argv[1]); s.sendall(b"--end--")
s.shutdown(socket.SHUT_WR)
s.recv(1)
' "$work/xdg/venlox-$key.sock"
check "the other user's socket received nothing but the closing mark ($(wc -c <"$work/received") bytes)" \
  test "$(cat "$work/received")" = '--end--'
check "the start did not end as a hand-over (status $status)" test "$status" -ne 0
check "it took the lock in its own folder below TMPDIR" test -e "$work/tmp/venlox-$(id -u)/venlox-$key.lock"
check "it said why it left XDG_RUNTIME_DIR" grep -q 'XDG_RUNTIME_DIR is not a folder private to this user' "$work/err"

echo "$failures failure(s)"
[ "$failures" -eq 0 ] || { echo "--- stderr"; tail -20 "$work/err"; }
test "$failures" -eq 0
