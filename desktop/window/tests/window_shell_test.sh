#!/usr/bin/env bash
# The real venlox window under Xvfb: start-up, the embedded page and the command bridge,
# a second launch handing a join link over, the view staying on the interface, WebKit's
# data kept in the data directory, closing (for real without a tray host, to the tray with
# one), the tray and window icon following the unread state, a page whose process crashed
# loaded again, the SQLCipher refusal and the open-file limit.
# A text the page copies reaches the X clipboard, where another program (the headless
# runner's clipboard reader) reads it.
# Usage: window_shell_test.sh <venlox> <shots dir> <venlox-invoke>
set -uo pipefail
venlox=$1
tests_dir=$(cd "$(dirname "$0")" && pwd)
shots=${2:-}
reader=${3:?the clipboard reader (venlox-invoke) is the third argument}
if ! command -v Xvfb >/dev/null; then
  echo "SKIP: Xvfb is not installed"
  exit 77
fi

# Nothing here reads the window through the accessibility bus: without the toolkit's bridge to
# it, the session bus never starts the bus launcher (and its own bus) at all.
export NO_AT_BRIDGE=1 GTK_A11Y=none
work=$(mktemp -d)
display=
for n in $(seq 90 140); do
  if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=:$n; break; fi
done
# -noreset: a window started just after another closed finds the display serving.
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
pids=()
sessions=()  # the program's sessions, each ended with what it started (end_session)
source "$(dirname "$0")/../../../tools/tests/stop_jobs.sh"
cleanup() {
  end_sessions "${sessions[@]}"
  stop_jobs "${pids[@]}" "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
# An interrupt ends the check, whatever it runs just then: bash alone goes on with the next step
# when the command the interrupt reached ends on its own (as the runner and jq do) instead of
# dying of it, and the check would run on after Ctrl+C.
trap 'exit 130' INT
source "$(dirname "$0")/../../../tools/tests/within.sh"
within 5 test -e "/tmp/.X11-unix/X${display#:}"

failures=0
skipped=()  # parts that cannot run here, each with its reason
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
gone() { ! kill -0 "$1" 2>/dev/null; }
ended_within() { within "$1" gone "$2"; }  # ended_within <seconds> <pid>: the process ends before the deadline
logged_line() { grep -q -- "$1" "$2" 2>/dev/null; }
# wait_for <seconds> <pattern> <file>. The deadlines are generous, for a machine busy enough to
# take a minute starting a window: a line that comes returns at once.
wait_for() { within "$1" logged_line "$2" "$3"; }

# A Python with GObject introspection, for the stand-in tray host (none: those checks
# are left out).
gi_python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import gi' 2>/dev/null; then gi_python=$candidate; break; fi
done

# One isolated program instance: its own data, runtime and default user folders and its
# own session bus; with $tray_host set, the stand-in tray host runs on that bus.
start_venlox() {  # start_venlox <name> <script or ""> [env...] ; sets $out $err $pid
  local name=$1 script=$2; shift 2
  mkdir -p "$work/$name/data" "$work/$name/run" "$work/$name/xdg-data" "$work/$name/xdg-cache"
  chmod 700 "$work/$name/run"
  out=$work/$name/stdout err=$work/$name/stderr
  local program=("$venlox")
  if [ -n "${tray_host:-}" ]; then
    # The program starts once the tray host holds its name (within 30 s): a page that closes
    # the window at once would otherwise find no tray to close into.
    program=(sh -c '"$1" "$2" >"$3" 2>&1 & echo $! >"$3.pid"
                    i=0; while [ $i -lt 300 ] && ! grep -q "watcher: name taken" "$3"; do sleep 0.1; i=$((i + 1)); done
                    exec "$0"' "$venlox" "$gi_python" "$tests_dir/standin_tray_host.py" "$work/$name/watcher")
  fi
  marked_session env DISPLAY="$display" VENLOX_DATA_DIR="$work/$name/data" XDG_RUNTIME_DIR="$work/$name/run" \
    XDG_DATA_HOME="$work/$name/xdg-data" XDG_CACHE_HOME="$work/$name/xdg-cache" XDG_CONFIG_HOME="$work/$name/xdg-config" \
    VENLOX_SHELL_TRACE=1 ${script:+VENLOX_DEV_SCRIPT="$script"} "$@" \
    dbus-run-session -- "${program[@]}" >"$out" 2>"$err" &
  pid=$!
  sessions+=("$pid")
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
fetch('ipc://localhost/write_clipboard_text',
      {method: 'POST', body: JSON.stringify({text: 'copied from the window'}), headers: {'Content-Type': 'application/json'}})
  .then(r => r.text().then(t => console.log('probe:clipboard:' + r.status + ':' + t)));
// An unlock with a PIN, a sign-in with a code and a message: what they carry stays out of the trace.
for (const [cmd, args] of [['unlock', {userId: 'u1', pin: '9182736450'}],
                           ['verify_otp', {email: 'probe@example.org', code: '73519284'}],
                           ['send_message', {conversationId: 'c1', senderId: 'u1', content: 'quiet words 4821', attachments: []}]]) {
  fetch('ipc://localhost/' + cmd, {method: 'POST', body: JSON.stringify(args), headers: {'Content-Type': 'application/json'}})
    .then(r => console.log('probe:secret-call:' + cmd + ':' + r.status));
}
JS
start_venlox first "$work/probe.js" prlimit --nofile=1024:4096
first_pid=$pid first_err=$err first_out=$out
check "the window serves the embedded start page" wait_for 120 '\[bridge\] asset /index.html -> /index.html 200' "$first_err"
check "the page carries its content security policy" grep -q "\[bridge\] csp default-src 'self'; script-src 'self'" "$first_err"
check "a call from the page reaches the dispatcher and answers" \
  wait_for 60 'probe:get_diagnostics:200:"Venlox diagnostics' "$first_err"
check "the page cannot open an ungranted local file" wait_for 60 'probe:open:[0-9]*:.*forbidden path: /usr/share/applications/x.desktop' "$first_err"
check "the page cannot open a link of another scheme" wait_for 60 'probe:open:[0-9]*:.*only web and mail links open' "$first_err"
check "the page's own start-up calls are answered" wait_for 60 '\[bridge\] take_join_link -> 200' "$first_err"
check "the page's copy answers true" wait_for 60 'probe:clipboard:200:true' "$first_err"
for traced in unlock verify_otp send_message; do
  check "the trace logs the page's $traced" wait_for 60 "\\[bridge\\] $traced -> " "$first_err"
done
check "but never their PIN, code or text, in its output or its diagnostics log" \
  bash -c "! grep -raE '9182736450|73519284|quiet words 4821' '$first_err' '$first_out' '$work/first/data' --exclude-dir=webview"
copied=$(DISPLAY=$display timeout 20 "$reader" --data-dir "$work/reader" read_clipboard_text '{}')
check "another program reads the copied text from the clipboard ($copied)" test "$copied" = '"copied from the window"'
check "the open-file soft limit is raised to the hard limit" \
  grep -q '\[startup\] raised RLIMIT_NOFILE soft limit 1024 -> 4096' "$first_err"
# WebKit's own default folders are <XDG_DATA_HOME>/venlox and <XDG_CACHE_HOME>/venlox (the
# media cache's com.venlox.app folder belongs there while no server is chosen).
check "WebKit keeps its data inside the data directory" test -d "$work/first/data/webview/data"
check "and nothing of WebKit's in the user's default data and cache folders" \
  test -z "$(find "$work/first/xdg-data" "$work/first/xdg-cache" -mindepth 1 -maxdepth 1 \( -name venlox -o -iname '*webkit*' \) -print -quit)"
if [ -n "$shots" ] && command -v xwd >/dev/null; then
  mkdir -p "$shots"
  # The screenshot once the screen shows the same picture twice in a row.
  screen_still() {
    local now
    now=$(xwd -root -silent -display "$display" | md5sum)
    [ "$now" = "${screen_last:-}" ] && return 0
    screen_last=$now
    return 1
  }
  within 10 screen_still || true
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
# How long the hand-over takes is a benchmark matter; the log keeps it for a look.
echo "info: the hand-over took ${elapsed_ms} ms"
check "the first instance emits join-link:received to the page" \
  wait_for 30 '\[bridge\] event join-link:received -> [1-9]' "$first_err"
check "the page takes the forwarded link" wait_for 30 '\[bridge\] take_join_link -> 200' "$first_err"

# --- the page's process crashing: the window loads its page again ------------------------
# The web engine's page process of the first window (it runs with the window's data folder).
first_page_process() {
  local p
  for p in $(pgrep -f WebKitWebProcess); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "VENLOX_DATA_DIR=$work/first/data" && { echo "$p"; return 0; }
  done
  return 1
}
page_loads() { grep -c 'probe:get_diagnostics:200:' "$first_err"; }
loads_before=$(page_loads)
crashed=$(first_page_process)
check "the window's page runs in a process of its own (${crashed:-none found})" test -n "$crashed"
[ -n "$crashed" ] && kill -KILL "$crashed"
check "the window logs the page's crash and loads the page again" \
  wait_for 60 "\[window\] the page's process crashed; loading the page again" "$first_err"
loaded_again() { [ "$(page_loads)" -gt "$loads_before" ]; }
check "the page, in a new process, answers again" within 60 loaded_again
replaced=$(first_page_process)
check "the new page process is another one (${replaced:-none found})" test -n "$replaced" -a "$replaced" != "$crashed"

# --- close with no tray host: the program ends, never left running unseen ---------------
cat >"$work/close_once.js" <<'JS'
console.log('probe:closing');
fetch('ipc://localhost/' + encodeURIComponent('plugin:window|close'),
      {method: 'POST', body: JSON.stringify({label: 'main'}), headers: {'Content-Type': 'application/json'}});
JS
end_session "$first_pid"
start_venlox untrayed "$work/close_once.js"
if wait_for 120 'probe:closing' "$err"; then
  # The program must end rather than stay running with no window; how soon is printed for a
  # look (a latency, not held to a number on a machine shared with other builds).
  started=$(date +%s%N)
  ended_within 30 "$pid"
  echo "info: the program ended $(( ($(date +%s%N) - started) / 1000000 )) ms after the close"
  check "with no tray host, closing the window ends the program" gone "$pid"
  wait "$pid"; status=$?
  check "and it ends with status 0 (status $status)" test "$status" -eq 0
  check "through the exit path" grep -q '\[shutdown\] exiting' "$err"
  if ! grep -q '\[tray\] init failed' "$err"; then
    check "the tray was made but no host answered" grep -q '\[window\] no tray host answers: closing quits' "$err"
  fi
else
  check "the closing page loaded" false
fi

# --- close with a tray host and close-to-tray on: the window hides, and comes back when the
# host goes away; with close-to-tray off: the program ends ---------------------------------
cat >"$work/close.js" <<'JS'
const call = (cmd, args) => fetch('ipc://localhost/' + encodeURIComponent(cmd),
  {method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}});
if (!window.__closedOnce) {
  window.__closedOnce = true;
  call('plugin:window|close', {label: 'main'}).then(() => setTimeout(() =>
    call('tray_set_close_to_tray', {enabled: false}).then(() => call('plugin:window|close', {label: 'main'})), 6000));
}
JS
if [ -z "$gi_python" ]; then
  skipped+=("no Python with GObject introspection here: closing into a tray is not tried")
else
  tray_host=1 start_venlox closing "$work/close.js"
  check "the stand-in tray host runs" wait_for 120 'watcher: name taken' "$work/closing/watcher"
  if grep -q '\[tray\] init failed' "$err"; then
    skipped+=("no indicator library here: closing into a tray is not tried")
  else
    check "closing with a tray host and close-to-tray on hides the window" wait_for 120 '\[window\] hidden to the tray' "$err"
    kill "$(cat "$work/closing/watcher.pid")" 2>/dev/null
    check "the hidden window comes back when the tray host goes away" \
      wait_for 20 '\[tray\] the tray host went away: the window is shown again' "$err"
  fi
  ended_within 10 "$pid"
  wait "$pid"; status=$?
  check "closing with close-to-tray off ends the program with status 0 (status $status)" test "$status" -eq 0
  check "the exit path runs" grep -q '\[shutdown\] exiting' "$err"
fi

# --- the tray and the window icon follow the unread state the page sends -----------------
cat >"$work/unread.js" <<'JS'
const call = (cmd, args) => fetch('ipc://localhost/' + encodeURIComponent(cmd),
  {method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}})
  .then(r => r.text().then(t => console.log('probe:' + cmd + ':' + r.status + ':' + t.slice(0, 80))));
const icon = (path) => fetch(path).then(r => r.arrayBuffer()).then(b => {
  let s = ''; for (const x of new Uint8Array(b)) s += String.fromCharCode(x);
  return call('plugin:window|set_icon', {label: 'main', value: {path, png: btoa(s)}});
});
if (!window.__unreadOnce) {
  window.__unreadOnce = true;
  (async () => {
    await call('tray_set_unread', {count: 3, tooltip: 'Venlox \u2014 3 unread'});
    await icon('/taskbar-icon-notification.png');
    await call('plugin:window|set_icon', {label: 'main', value: {path: '/x.png', png: 'bm90IGFuIGltYWdl'}});
    await new Promise(r => setTimeout(r, 500));
    await call('tray_set_unread', {count: 0, tooltip: 'Venlox \u2014 0 unread'});
    await icon('/taskbar-icon-default.png');
    console.log('probe:unread-done');
  })();
}
JS
start_venlox unread "$work/unread.js"
if wait_for 120 'probe:unread-done' "$err"; then
  if grep -q '\[tray\] init failed' "$err"; then
    skipped+=("no indicator library here: the tray's state is not shown")
  else
    check "with 3 unread the tray reads \"Venlox — 3 unread\" with the unread icon" \
      grep -q '\[tray\] shows icon=venlox-tray-unread title="Venlox — 3 unread"' "$err"
    check "with none it reads \"Venlox\" with the plain icon" grep -q '\[tray\] shows icon=venlox-tray title="Venlox"' "$err"
  fi
  check "the window icon becomes the notification icon" grep -q '\[window\] icon /taskbar-icon-notification.png 128x128' "$err"
  check "and the default icon again after reading" grep -q '\[window\] icon /taskbar-icon-default.png 128x128' "$err"
  check "text that is no image is refused" grep -q 'probe:plugin:window|set_icon:[0-9]*:.*set_icon: the icon is not a PNG image' "$err"
else
  check "the unread page loaded" false
fi
end_session "$pid"

# --- a deep route reloads into the page; the view does not leave the interface ----------
# A page on a loopback web server: the interface's view never goes there.
mkdir -p "$work/site"
echo '<!doctype html><title>elsewhere</title>' >"$work/site/elsewhere.html"
site_port=
if command -v python3 >/dev/null; then
  (cd "$work/site" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$work/site.log" 2>&1) &
  pids+=("$!")
  wait_for 30 'Serving HTTP' "$work/site.log" && site_port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/site.log" | head -1)
fi
cat >"$work/leave.js" <<JS
if (!window.__leftOnce) {
  window.__leftOnce = true;
  const away = 'http://127.0.0.1:${site_port:-9}/elsewhere.html';
  window.open(away);
  location.href = away;
  setTimeout(() => {
    console.log('probe:still-at:' + location.href);
    const link = document.createElement('a');
    link.href = 'http://127.0.0.1:${site_port:-9}/followed.html';
    document.body.appendChild(link);
    link.click();
  }, 1500);
}
JS
# The system browser of this instance: a desktop entry that notes the links it is given.
mkdir -p "$work/deep/xdg-data/applications" "$work/deep/xdg-config"
printf '#!/bin/sh\necho "$1" >>"%s"\n' "$work/browser.log" >"$work/browser.sh"
chmod +x "$work/browser.sh"
printf '[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$work/browser.sh" >"$work/deep/xdg-data/applications/browser-stand-in.desktop"
printf '[Default Applications]\nx-scheme-handler/http=browser-stand-in.desktop\nx-scheme-handler/https=browser-stand-in.desktop\n' \
  >"$work/deep/xdg-config/mimeapps.list"
start_venlox deep "$work/leave.js" VENLOX_START_ROUTE=/vault
check "a deep route is answered with the page" wait_for 120 '\[bridge\] asset /vault -> /index.html 200' "$err"
check "the view refuses to go to a loopback web page" wait_for 60 "\[window\] refused a navigation (http address)" "$err"
check "and stays on the interface" wait_for 30 'probe:still-at:venlox-app://localhost/vault' "$err"
check "a web link the user follows opens in the system browser" \
  wait_for 30 "http://127.0.0.1:${site_port:-9}/followed.html" "$work/browser.log"
if [ -n "$site_port" ]; then
  check "and the view fetched neither page" bash -c "! grep -q 'GET /' '$work/site.log'"
fi
end_session "$pid"

# A nested start route still loads the interface's own scripts, not the page in their place.
start_venlox nested "" VENLOX_START_ROUTE=/security/events
check "a nested route is answered with the page" wait_for 120 '\[bridge\] asset /security/events -> /index.html 200' "$err"
check "and its module is served as itself" \
  wait_for 120 '\[bridge\] asset /assets/index\.[A-Za-z0-9_-]*\.js -> /assets/index\.[A-Za-z0-9_-]*\.js 200' "$err"
check "and nothing under the route is asked for" bash -c "! grep -q 'asset /security/[a-z]*/' '$err'"
end_session "$pid"

# --- the plain SQLite preloaded ------------------------------------------------------------
# SQLCipher is linked into the program with its symbols kept private, so a preloaded plain
# libsqlite3 cannot take its place: the program still starts (the refusal path itself is
# covered by the start-up check's own tests).
plain=$(ls /usr/lib/*/libsqlite3.so.0 2>/dev/null | head -1)
if [ -n "$plain" ]; then
  start_venlox plain "" LD_PRELOAD="$plain"
  check "a preloaded plain libsqlite3 does not displace SQLCipher" wait_for 120 '\[startup\] window shown' "$err"
  check "and nothing reports a missing SQLCipher" bash -c "! grep -q '^venlox: ' '$err'"
  end_session "$pid"
fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ] || exit 1
if [ "${#skipped[@]}" -ne 0 ]; then
  printf 'skipped: %s\n' "${skipped[@]}"
  exit 77
fi
