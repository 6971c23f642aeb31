#!/usr/bin/env bash
# The real venlox window under Xvfb: start-up, the embedded page and the command bridge,
# a second launch handing a join link over, closing to the tray and for real, the
# SQLCipher refusal and the open-file limit. Usage: window_shell_test.sh <venlox> [<shots dir>]
set -uo pipefail
venlox=$1
shots=${2:-}
if ! command -v Xvfb >/dev/null; then
  echo "SKIP: Xvfb is not installed"
  exit 77
fi

work=$(mktemp -d)
display=
for n in $(seq 90 140); do
  if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=:$n; break; fi
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X${display#:} ] && break; sleep 0.1; done

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for <seconds> <pattern> <file>
  local limit=$(( $1 * 10 ))
  for _ in $(seq 1 "$limit"); do grep -q -- "$2" "$3" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# One isolated program instance: its own data and runtime folders and session bus.
start_venlox() {  # start_venlox <name> <script or ""> [env...] ; sets $out $err $pid
  local name=$1 script=$2; shift 2
  mkdir -p "$work/$name/data" "$work/$name/run"
  chmod 700 "$work/$name/run"
  out=$work/$name/stdout err=$work/$name/stderr
  env DISPLAY="$display" VENLOX_DATA_DIR="$work/$name/data" XDG_RUNTIME_DIR="$work/$name/run" \
    VENLOX_SHELL_TRACE=1 ${script:+VENLOX_DEV_SCRIPT="$script"} "$@" \
    dbus-run-session -- "$venlox" >"$out" 2>"$err" &
  pid=$!
  pids+=("$pid")
}

# --- start-up, the page, a command from the page, the open-file limit, a second launch ----
cat >"$work/probe.js" <<'JS'
fetch('ipc://localhost/get_diagnostics', {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}})
  .then(r => r.text().then(t => console.log('probe:get_diagnostics:' + r.status + ':' + t.split('\\n')[0])))
  .catch(e => console.log('probe:failed:' + e));
for (const target of ['/usr/share/applications/x.desktop', 'ssh://example.org']) {
  fetch('ipc://localhost/' + encodeURIComponent('plugin:opener|open'),
        {method: 'POST', body: JSON.stringify({path: target}), headers: {'Content-Type': 'application/json'}})
    .then(r => r.text().then(t => console.log('probe:open:' + r.status + ':' + t)));
}
JS
start_venlox first "$work/probe.js" prlimit --nofile=1024:4096
first_pid=$pid first_err=$err first_out=$out
check "the window serves the embedded start page" wait_for 30 '\[bridge\] asset /index.html -> /index.html 200' "$first_err"
check "the page carries its content security policy" grep -q "\[bridge\] csp default-src 'self'; script-src 'self'" "$first_err"
check "a call from the page reaches the dispatcher and answers" \
  wait_for 20 'probe:get_diagnostics:200:"Venlox diagnostics' "$first_err"
check "the page cannot open an ungranted local file" wait_for 20 'probe:open:[0-9]*:.*forbidden path: /usr/share/applications/x.desktop' "$first_err"
check "the page cannot open a link of another scheme" wait_for 20 'probe:open:[0-9]*:.*only web and mail links open' "$first_err"
check "the page's own start-up calls are answered" wait_for 20 '\[bridge\] take_join_link -> 200' "$first_err"
check "the open-file soft limit is raised to the hard limit" \
  grep -q '\[startup\] raised RLIMIT_NOFILE soft limit 1024 -> 4096' "$first_err"
sleep 2
if [ -n "$shots" ] && command -v xwd >/dev/null; then
  mkdir -p "$shots"
  xwd -root -silent -display "$display" -out "$shots/window.xwd"
fi

payload=$( (printf '\001\000'; head -c 32 /dev/zero | tr '\0' '\021') | base64 -w0 | tr '+/' '-_' | tr -d '=')
link="venlox://join/chat.example.org#$payload"
started=$(date +%s%N)
env DISPLAY="$display" VENLOX_DATA_DIR="$work/first/data" XDG_RUNTIME_DIR="$work/first/run" \
  timeout 10 "$venlox" "$link" >"$work/second.out" 2>&1
status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
check "a second launch hands over and exits 0 (status $status)" test "$status" -eq 0
check "the hand-over is quick (${elapsed_ms} ms)" test "$elapsed_ms" -lt 3000
check "the first instance emits join-link:received to the page" \
  wait_for 10 '\[bridge\] event join-link:received -> [1-9]' "$first_err"
check "the page takes the forwarded link" wait_for 10 '\[bridge\] take_join_link -> 200' "$first_err"

# --- close with close-to-tray on: the window hides and the program stays ----------------
cat >"$work/close.js" <<'JS'
const call = (cmd, args) => fetch('ipc://localhost/' + encodeURIComponent(cmd),
  {method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}});
if (!window.__closedOnce) {
  window.__closedOnce = true;
  call('plugin:window|close', {label: 'main'}).then(() => setTimeout(() =>
    call('tray_set_close_to_tray', {enabled: false}).then(() => call('plugin:window|close', {label: 'main'})), 1500));
}
JS
kill "$first_pid" 2>/dev/null
start_venlox closing "$work/close.js"
check "closing with close-to-tray on hides the window" wait_for 30 '\[window\] hidden to the tray' "$err"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
wait "$pid"; status=$?
check "closing with close-to-tray off ends the program with status 0 (status $status)" test "$status" -eq 0
check "the exit path runs" grep -q '\[shutdown\] exiting' "$err"

# --- a deep route reloads into the page -------------------------------------------------
start_venlox deep "" VENLOX_START_ROUTE=/vault
check "a deep route is answered with the page" wait_for 30 '\[bridge\] asset /vault -> /index.html 200' "$err"
kill "$pid" 2>/dev/null

# --- the plain SQLite preloaded ------------------------------------------------------------
# SQLCipher is linked into the program with its symbols kept private, so a preloaded plain
# libsqlite3 cannot take its place: the program still starts (the refusal path itself is
# covered by the start-up check's own tests).
plain=$(ls /usr/lib/*/libsqlite3.so.0 2>/dev/null | head -1)
if [ -n "$plain" ]; then
  start_venlox plain "" LD_PRELOAD="$plain"
  check "a preloaded plain libsqlite3 does not displace SQLCipher" wait_for 30 '\[startup\] window shown' "$err"
  check "and nothing reports a missing SQLCipher" bash -c "! grep -q '^venlox: ' '$err'"
  kill "$pid" 2>/dev/null
fi

echo "$failures failure(s)"
test "$failures" -eq 0
