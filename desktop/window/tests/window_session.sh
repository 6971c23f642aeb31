# What the window checks share: bob's window started under the check's Xvfb display and
# unlocked with his PIN. Sourced beside tools/tests/testbed_session.sh, whose helpers the
# functions call.
# need_tools <tool...>: the check skips (status 77) when one of them is missing here.
need_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || { echo "SKIP: no $tool here"; exit 77; }; done
}
# start_xvfb [<width>x<height>]: a virtual screen (1280x800 unless given) on a free display;
# sets display and xvfb_pid. The server picks the display itself and names it on a descriptor
# only once it accepts clients (-displayfd): a display chosen by looking for free lock files
# could be taken, or not yet served, by the time the window connects to it. The server keeps
# serving when its last client leaves (-noreset): by default it resets then, and a window
# started just after another closed could not open the display while it did.
start_xvfb() {
  local size=${1:-1280x800} named
  named=$(mktemp "${work:-/tmp}/xvfb-display.XXXXXX")
  display=
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$named" >/dev/null 2>&1 &
  xvfb_pid=$!
  if within 30 test -s "$named"; then
    display=:$(head -n 1 "$named")
    rm -f "$named"
    return 0
  fi
  rm -f "$named"
  stop_jobs "$xvfb_pid"
  echo "FAIL: Xvfb did not name a display"
  return 1
}
# open_unlocked_window <log path without extension> <start route> <home> [VAR=value...]
# sets window_pid; the window's stdout and stderr go to <log>.out and <log>.err. The window
# is bob's unless window_data names another data folder (whose user's PIN is 1234 too).
# The PIN is typed once the page reports that its first box is empty and has the keyboard
# focus: keys sent earlier are lost. A page that draws its PIN entry again (the gate settling)
# drops what was typed into the first one and reports the empty boxes again; then the PIN is
# typed again, at most three times. The report comes from a watcher put in front of the
# caller's page script (VENLOX_DEV_SCRIPT among the variables), in a block of its own so their
# names never meet.
# The window's own update checks ask the testbed's content host, which has no release unless
# a check publishes one: nothing leaves the machine.
open_unlocked_window() {
  local log=$1
  start_window "$@"
  check "the window shows the PIN entry" wait_for_line 40 'pin-entry\|\[bridge\] get_session -> 200' "$log.err"
  # A window that never showed it says why only in its own output, which goes with the check's
  # work folder: its last lines are kept in the check's log.
  grep -q 'pin-entry\|\[bridge\] get_session -> 200' "$log.err" 2>/dev/null || show_window_output "$log"
  check "the window is shown" within 30 shown_window_of "$window_pid" >/dev/null
  unlock_shown_window "$log"
}
# show_window_output <log path without extension>: the last lines of the window's two outputs.
show_window_output() {
  echo "--- the window's last output ($1.err, $1.out):"
  tail -n 40 "$1.err" "$1.out" 2>/dev/null | sed 's/^/  | /'
  grep -q 'cannot be opened' "$1.err" 2>/dev/null && show_display_state
  return 0
}
# show_display_state: whether the check's display answers now, and which X servers hold which
# displays: a window that could not open the display says nothing more of why.
show_display_state() {
  echo "--- the display $display now:"
  DISPLAY=$display xdotool getdisplaygeometry 2>&1 | head -n 3 | sed 's/^/  | /'
  echo "--- the X servers running, and their sockets and locks:"
  pgrep -a Xvfb | sed 's/^/  | /'
  ls -la /tmp/.X11-unix/ 2>&1 | sed 's/^/  | /'
  ls /tmp/.X*-lock 2>/dev/null | sed 's/^/  | /'
}
# unlock_shown_window <log path without extension>: the PIN typed into $window_pid's window as
# open_unlocked_window types it, and the unlock checked.
unlock_shown_window() {
  local log=$1 typed=0
  while [ "$typed" -lt 3 ]; do
    within 60 pin_entry_ready_or_unlocked "$log" $((typed + 1)) || break
    unlocked_window "$log" && break
    DISPLAY=$display xdotool windowfocus --sync "$(shown_window_of "$window_pid")" type --delay 120 1234
    typed=$((typed + 1))
  done
  check "the PIN was typed into an empty, focused entry ($typed time(s))" test "$typed" -gt 0
  check "the window unlocks" wait_for_line 30 '\[bridge\] unlock -> 200' "$log.err"
}
# start_window <log path without extension> <start route> <home> [VAR=value...]: the window
# started as open_unlocked_window starts it (the same data folder, variables and watcher in
# front of the page script), left at whatever it shows first; sets window_pid, the session's
# process (marked_session: end_window ends it with everything it started).
start_window() {
  local log=$1 route=$2 home=$3 arg page_script=
  shift 3
  local vars=()
  for arg in "$@"; do
    case "$arg" in
      VENLOX_DEV_SCRIPT=*) page_script=${arg#VENLOX_DEV_SCRIPT=} ;;
      *) vars+=("$arg") ;;
    esac
  done
  [ -s "$work/window-profile.json" ] || printf '{"content_origin":"https://127.0.0.1:%s","content_ca":"%s"}\n' \
    "$https_port" "$work/testbed/cert.pem" >"$work/window-profile.json"
  { pin_focus_watcher; [ -n "$page_script" ] && cat "$page_script"; } >"$log.page.js"
  marked_session env DISPLAY="$display" VENLOX_DATA_DIR="${window_data:-$bob_data}" XDG_RUNTIME_DIR="$work/run" HOME="$home" \
    VENLOX_START_ROUTE="$route" VENLOX_SHELL_TRACE=1 VENLOX_TEST_PROFILE="$work/window-profile.json" \
    VENLOX_DEV_SCRIPT="$log.page.js" ${vars[@]+"${vars[@]}"} \
    dbus-run-session -- "$venlox" >"$log.out" 2>"$log.err" &
  window_pid=$!
}
# page_said <log path without extension> <text>: the window's page logged "[check] <text>" (the
# page's console reaches one of the window's two outputs).
# The window's logs grow while they are read: grep reads them itself, so that no writer into a
# pipe that grep -q has left is stopped by SIGPIPE, which pipefail would take for a miss.
page_said() { grep -qF -- "[check] $2" "$1.out" "$1.err" 2>/dev/null; }
# pin_entry_ready <log> <n>: the page has reported empty, focused PIN boxes n times.
pin_entry_ready() {
  [ "$(cat "$1.out" "$1.err" 2>/dev/null | grep -cF '[check] the PIN entry is empty and has the focus')" -ge "$2" ]
}
unlocked_window() { grep -q '\[bridge\] unlock -> 200' "$1.err" 2>/dev/null; }
pin_entry_ready_or_unlocked() { unlocked_window "$1" || pin_entry_ready "$1" "$2"; }
pin_focus_watcher() {
  cat <<'JS'
{
  const watchStarted = Date.now();
  let pinWasReady = false;
  const watchPinEntry = () => {
    const focused = document.activeElement;
    const form = focused && focused.tagName === 'INPUT' ? focused.closest('.auth-form') : null;
    const ready = !!form && [...form.querySelectorAll('input')].every((box) => box.value === '');
    if (ready && !pinWasReady) console.log('[check] the PIN entry is empty and has the focus');
    pinWasReady = ready;
    if (Date.now() - watchStarted < 600000) setTimeout(watchPinEntry, 100);
  };
  watchPinEntry();
}
JS
}
# shown_window_named <title> / shown_window_of <window pid>: the id of the shown window of that
# exact title, or of that window process's program; fails while there is none.
shown_window_named() { DISPLAY=$display xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -1 | grep .; }
shown_window_of() { DISPLAY=$display xdotool search --onlyvisible --pid "$(pgrep -P "$1" -x venlox)" 2>/dev/null | tail -1 | grep .; }
# place_window <pid> <width> <height> <x> <y>: the window that process shows, sized and moved there.
place_window() {
  local id
  id=$(shown_window_of "$1") || return 1
  DISPLAY=$display xdotool windowsize "$id" "$2" "$3" windowmove "$id" "$4" "$5"
}
# visible_window_named <title>: prints the id of the shown window of that exact title once
# there is one, within 30 s; fails without one.
visible_window_named() { within 30 shown_window_named "$1" >/dev/null && shown_window_named "$1"; }
# still_window <id>: true when the window's picture is the one it showed at the last look (its
# first look only records it), so a photograph waits for a dialog to finish filling itself.
still_window() {
  local now
  now=$(xwd -silent -display "$display" -id "$1" 2>/dev/null | md5sum) || return 1
  [ "$now" = "$(cat "$work/still-$1" 2>/dev/null)" ] && return 0
  echo "$now" >"$work/still-$1"
  return 1
}
# drawn_window <id>: true once the window shows more than one colour: a dialog the toolkit has
# mapped but not painted yet is one black rectangle, which stands still as well.
drawn_window() {
  local colours
  colours=$(xwd -silent -display "$display" -id "$1" 2>/dev/null | convert xwd:- -format %k info: 2>/dev/null) || return 1
  [ "${colours:-0}" -gt 1 ]
}
# dialog_gone <title> <id>: that window of that title is no longer shown.
dialog_gone() { ! DISPLAY=$display xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -qx "$2"; }
# type_into_chooser <dialog title> <typed path> <shot name> [<home>]: the open dialog of that title
# answered with a typed location: its location field takes the path (Ctrl+L, the field's text
# replaced), Return picks it; photographed with the path typed. Keys a busy dialog drops while it
# settles leave it open. A dialog still looking up what was typed has its Open button off and
# lets Return go by, and typing again would only start that look-up anew: so a dialog that stays
# open is first given Return once more, and only then the path again, twice over.
type_into_chooser() {
  local dialog n typed=$2
  # A path under the window's home (given as <home>) is typed from "~/": the location field
  # lists each folder it completes in, and on a loaded machine it loses keys while it lists
  # a crowded one such as /tmp.
  if [ -n "${4:-}" ] && [[ "$2" == "$4"/* ]]; then typed="~/${2#"$4"/}"; fi
  dialog=$(visible_window_named "$1") || return 1
  within 30 drawn_window "$dialog" || return 1
  # The dialog takes keys once it has filled its folder's list and stands still.
  within 10 still_window "$dialog" || true
  for n in 1 2 3 4; do
    dialog_gone "$1" "$dialog" && return 0  # the last Return was taken late
    if [ $((n % 2)) = 1 ]; then
      DISPLAY=$display xdotool windowfocus --sync "$dialog" key ctrl+l ctrl+a 2>/dev/null || continue
      DISPLAY=$display xdotool type --delay 40 "$typed"
      within 10 still_window "$dialog" || true
      shot "$3"
    fi
    DISPLAY=$display xdotool windowfocus --sync "$dialog" key Return 2>/dev/null
    within 10 dialog_gone "$1" "$dialog" && return 0
  done
  dialog_gone "$1" "$dialog"
}
# end_if_failed_since <failures before> <shot name> <window>: a check whose later steps all
# follow from the one just failed ends here, with what the display shows and the window's last
# lines, rather than wait out each later step in turn past the test's own time limit (which
# ends the check before it keeps anything).
end_if_failed_since() {
  [ "$failures" -gt "$1" ] || return 0
  shot "$2"
  echo "--- the shown windows: $(DISPLAY=$display xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
  echo "--- $3's last lines"
  grep -av '^\[bridge\]' "$work/$3.err" 2>/dev/null | tail -n 15
  echo "$failures failure(s)"
  exit 1
}
# nudge <window pid> [<width> <other width>]: a page script's word to go on (heldUntilChecked),
# its window switched between the two widths (650 and 640 px unless given).
# A window being redrawn on a loaded machine can be missing from the visible ones for a
# moment, so it is looked for until a deadline; a nudge that finds none says so.
nudge() {
  local id=
  nudged_window_found() { id=$(shown_window_of "$1"); }
  within 30 nudged_window_found "$1" || { echo "[check] no shown window of $1 to nudge" >&2; return 1; }
  nudge_window "$id" "${@:2}"
}
# nudge_window <window id> [<width> <other width>]: the same for a window known by its id, where
# the program may show another window beside it (a drop leaves one the last found by its pid).
nudge_window() {
  local id=$1 width= height= wide=${2:-650} narrow=${3:-640}
  eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$id" | grep -E '^(WIDTH|HEIGHT)=' | tr 'A-Z' 'a-z')"
  # A window gone before its size was read is a failed nudge, not the end of the check.
  [ -n "$width" ] && [ -n "$height" ] || return 1
  DISPLAY=$display xdotool windowsize "$id" $((width == wide ? narrow : wide)) "$height"
}
# end_window <window pid>...: each window's session ends with what it started (end_session).
end_window() { end_sessions "$@"; }
# The two windows' logs (alice's and bob's), kept beside the screenshots in <shots>/logs.
keep_logs() { mkdir -p "$shots/logs" && cp "$work"/alice.out "$work"/alice.err "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; }
# The steps of a check with page scripts in its windows: a screenshot of the display into the
# shots folder, and waiting for a window's "[check] ..." line (its logs are $work/<window>.out
# and .err); step records the wait as a check and may take a screenshot after it.
shot() { xwd -root -silent -display "$display" -out "$work/$1.xwd" && convert "$work/$1.xwd" "$shots/$1.png"; }
logged() { grep -q -- "$2" "$work/$1.out" "$work/$1.err" 2>/dev/null; }  # read as page_said reads
# still_shot <name>: the photograph once $window_pid's window shows one picture twice in a row
# (what the page last wrote is drawn by then); after 5 s without one, as it is.
still_shot() {
  local id
  id=$(shown_window_of "$window_pid") && within 5 still_window "$id"
  shot "$1"
}
saw_step() { within "$1" logged "$2" "\[check\] $3"; }  # saw_step <seconds> <window> <step text>
step() {  # step <seconds> <window> <step text> [<shot name>]
  check "$2: $3" saw_step "$1" "$2" "$3"
  [ -n "${4:-}" ] && shot "$4"
}
# The start of every page script: its "[check]" log, waiting for a condition, the page text.
page_script_helpers() {
  cat <<'JS'
const log = (m) => console.log('[check] ' + m);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function until(what, fn, seconds = 60) {
  for (let i = 0; i < seconds * 10; i++) {
    const v = fn();
    if (v) return v;
    await sleep(100);
  }
  log('timed out: ' + what);
  throw new Error(what);
}
const all = (sel) => [...document.querySelectorAll(sel)];
const text = () => document.body.innerText;
// The check's word to go on: once it has looked at what a step left (a photograph, the room
// server, the helpers), it changes this window's width (nudge). Called right after the step's
// line, in the same turn, so the width it starts from is the one before the check could answer.
async function heldUntilChecked(what, seconds = 120) {
  const from = window.innerWidth;
  await until(what, () => window.innerWidth !== from, seconds);
}
JS
}
# What the preferences sections' checks use: a command called as the page calls it, and a
# section kept in the middle of the window for its photograph: inView(anchor) scrolls until the
# element anchor() gives stays there (sections above it that fill in late push it down again),
# heldInView(anchor, what) keeps it there until the check has looked (heldUntilChecked's sign).
section_page_helpers() {
  cat <<'JS'
const call = async (cmd, args) => {
  const response = await fetch('ipc://localhost/' + cmd, { method: 'POST', body: JSON.stringify(args), headers: { 'Content-Type': 'application/json' } });
  return { status: response.status, body: await response.text() };
};
const frames = () => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
const centred = (anchor) => {
  const top = anchor().getBoundingClientRect().top;
  return top > window.innerHeight * 0.2 && top < window.innerHeight * 0.8;
};
const inView = async (anchor) => {
  for (let i = 0; i < 100; i++) {
    anchor().scrollIntoView({ block: 'center' });
    await frames();
    if (centred(anchor)) return;
  }
  log('the section would not stay in view');
};
const heldInView = async (anchor, what) => {
  const from = window.innerWidth;
  await until(what, () => {
    if (!centred(anchor)) anchor().scrollIntoView({ block: 'center' });
    return window.innerWidth !== from;
  }, 120);
};
JS
}
# What the page scripts of the group pages' checks use: a menu entry by its label, once shown,
# and an enabled button by its text.
menu_page_helpers() {
  cat <<'JS'
const menuEntry = (label, seconds = 60) => until('the menu entry ' + label, () => all('[role="menuitem"]').find((m) => m.querySelector('.kb-menu-label')?.textContent === label), seconds);
const button = (t) => all('button').find((b) => b.textContent.trim() === t && !b.disabled);
JS
}
# What the Discord checks' page scripts use: the bridge page at a step, a step's heading, and the
# preview form once Discord has described the server ("Check again" now and then until it has).
discord_page_helpers() {
  cat <<'JS'
const stepIs = (s) => document.querySelector(`[data-testid="discord-bridge"][data-step="${s}"]`);
const heading = (el) => el.querySelector('h2')?.textContent ?? '';
async function previewForm() {
  let asked = 0;
  return until('the preview form', () => {
    const shown = document.querySelector('[data-testid="discord-preview"]');
    if (shown) return shown;
    const again = document.querySelector('[data-testid="discord-preview-pending"]') && button('Check again');
    if (again && Date.now() - asked > 3000) {
      asked = Date.now();
      again.click();
    }
    return null;
  }, 120);
}
JS
}
# What the voice checks' page scripts find on a call's page: a button by its text or label, the
# stage's tiles and one user's tile, and the members panel closed for more room on the stage.
voice_page_helpers() {
  cat <<'JS'
const button = (text) => all('button').find((b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text);
const tiles = () => all('[data-testid="voice-tile"]');
const tileOf = (user) => tiles().find((t) => (t.dataset.identity || '').startsWith('voice-' + user));
async function closePanel() {
  for (let i = 0; i < 200; i++) {
    const close = document.querySelector('.panel-close-row');
    if (close) return close.click();
    await sleep(100);
  }
}
JS
}
# start_call_world <screen size>: the voice world with a direct conversation of alice and bob
# (accepted by bob) that calls start from, their private sound servers (440 Hz and 660 Hz
# microphones) and the Xvfb display; sets dm besides what start_voice_world and start_xvfb set,
# and ends it all (the windows of alice_pid and bob_pid among it) at exit.
start_call_world() {
  start_voice_world
  dm=$(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}" | jq -r .ok.id)
  batch_as "$bob_data" "$bob" "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" "poll_mls_welcomes {\"userId\":\"$bob\"}" >/dev/null
  check "alice and bob share a direct conversation ($dm)" test -n "$dm" -a "$dm" != null
  start_pulse alice 440
  start_pulse bob 660
  start_xvfb "$1"
  alice_pid= bob_pid=
  trap 'keep_logs; end_window "$alice_pid" "$bob_pid"; stop_jobs "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT
}
# open_side_window <name> <data> <x> [VAR=value...]: the user's window, unlocked, running the
# page script $work/<name>.js on its own sound server, then moved to <x> on the screen's left or
# right half; sets window_pid.
open_side_window() {
  local name=$1 data=$2 x=$3 id
  shift 3
  window_data=$data PULSE_SERVER=unix:$work/pulse-$name/native \
    open_unlocked_window "$work/$name" "/" "$work/home-$name" VENLOX_DEV_SCRIPT="$work/$name.js" "$@"
  check "$name's window is shown" within 30 shown_window_of "$window_pid" >/dev/null
  id=$(shown_window_of "$window_pid")
  DISPLAY=$display xdotool windowsize "$id" 650 790 windowmove "$id" "$x" 0
}
# open_alice_and_bob_windows [VAR=value...]: alice's window on the left, bob's on the right, both
# with these variables (alice's also with those in the array alice_only, when set); sets
# alice_pid and bob_pid.
open_alice_and_bob_windows() {
  mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" && chmod 700 "$work/run"
  open_side_window alice "$alice_data" 0 "$@" ${alice_only[@]+"${alice_only[@]}"}
  alice_pid=$window_pid
  # The next window opens centred, under the pointer, where the PIN is typed.
  DISPLAY=$display xdotool mousemove 900 400
  open_side_window bob "$bob_data" 665 "$@"
  bob_pid=$window_pid
}
# recording_started: the sound server PULSE_SERVER names has a recording stream (a parec just
# started has connected), so what plays from now on is recorded.
recording_started() { pactl list short source-outputs 2>/dev/null | grep -q .; }
# sound_span_ms <raw s16le file> <channels> <level>: how long the recorded sound lasts, from
# its first sample above the level to its last, in ms (48 kHz, the first channel); fails until
# the recording goes on for 300 ms below the level after that last one (the sound recorded to
# its end). The recording is looked at in 10 ms blocks, so a long one is read quickly.
sound_span_ms() {
  python3 - "$@" <<'PY'
import array, sys
path, channels, level = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = open(path, 'rb').read()
d = array.array('h'); d.frombytes(raw[: len(raw) // (2 * channels) * 2 * channels])
d = d[::channels]
block = 480
loud = [i for i in range(0, len(d), block) if max(d[i:i + block]) > level or -min(d[i:i + block]) > level]
if not loud:
    sys.exit(1)
first = loud[0] + next(j for j, x in enumerate(d[loud[0]:loud[0] + block]) if abs(x) > level)
last = loud[-1] + max(j for j, x in enumerate(d[loud[-1]:loud[-1] + block]) if abs(x) > level)
if len(d) - last < 48000 * 3 // 10:
    sys.exit(1)
print((last - first) * 1000 // 48000)
PY
}
# sound_heard_ms <raw s16le file> <channels> <level>: how long the recording sounds, counted in
# the sound server's own samples as 10 ms blocks above the level. A player the machine stalls
# leaves silence inside the sound, which the span from first to last sample would count.
sound_heard_ms() {
  python3 - "$@" <<'PY'
import array, sys
path, channels, level = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = open(path, 'rb').read()
d = array.array('h'); d.frombytes(raw[: len(raw) // (2 * channels) * 2 * channels])
d = d[::channels]
block = 480
loud = sum(1 for i in range(0, len(d), block) if max(d[i:i + block]) > level or -min(d[i:i + block]) > level)
if not loud:
    sys.exit(1)
print(loud * block * 1000 // 48000)
PY
}
# sound_recorded <seconds> <raw s16le file> <channels> <level>: within that many seconds by
# the clock the recording holds a sound to its end (sound_span_ms succeeds). The clock, not a
# count of tries: reading a long recording takes a while on a busy machine.
sound_recorded() { within "$1" sound_span_found "${@:2}"; }
sound_span_found() { sound_span_ms "$@" >/dev/null; }
