#!/usr/bin/env bash
# What a new user meets in two real windows under one Xvfb display: alice's (her kept window
# size 1400 × 900) and bob's, each with its own data folder and private sound server, on the
# testbed and the room server beside it; bob's session bus has a stand-in tray host. A page
# script in each window drives the interface as a user would and writes "[check] ..." lines;
# this script follows them, works what the page cannot (the file chooser, the clipboard, the
# context menu, the tray menu, closing the window) and takes a screenshot of each step.
#  - alice's first frame is drawn at her kept size;
#  - bob sees alice's message request under DMs with its mark;
#  - alice opens "Link a new device" from the Security page;
#  - alice's Ctrl+K "Search messages for" opens the search with the query and its result;
#  - a picked PNG shows its size and thumbnail in alice's tray; a mistyped name is refused;
#  - an image another program put on the clipboard, and one copied with "Copy Image" in the
#    window, each paste as one attachment and no text;
#  - in a voice call, the tray's "Mute mic" mutes bob; closing alice's window leaves the call,
#    which bob's stage shows;
#  - neither window's output holds a Gtk-CRITICAL line or "not available in this build yet".
# Usage: window_first_use_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
tests_dir=$(cd "$(dirname "$0")" && pwd)
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools Xvfb xdotool xclip convert pulseaudio dbus-run-session gdbus
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "SKIP: no Python with GObject introspection for the stand-in tray host"; exit 77; }
mkdir -p "$shots"

# The voice world with the object store beside the testbed (alice sends a picture).
start_with_bob_in_alice_group_and_store
start_sfu
sfu_url=$(jq -r .url "$work/sfu-ports.json")
control /_test/ds/seed -H 'content-type: application/json' --data-binary "{\"livekit_url\":\"$sfu_url\"}" >/dev/null
new_voice_channel
sent=$(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"the meeting notes are up\",\"attachments\":[]}")
check "alice wrote a message about the notes" grep -aq '"ok"' <<<"$sent"
# A conversation alice starts and bob has not answered: a message request for him.
dm=$(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}" | jq -r .ok.id)
check "alice asked bob for a conversation ($dm)" test -n "$dm" -a "$dm" != null
random_png "$work/shot.png" 86 86
png_size=$(stat -c %s "$work/shot.png")
# alice left her window at 1400 × 900 in the screen's top left corner.
printf '{"width":1400,"height":900,"x":0,"y":0}' >"$alice_data/window-state.json"

start_pulse alice 440
start_pulse bob 660
start_xvfb 2080x960
alice_pid= bob_pid= watch_pid=
trap 'keep_logs; end_window "$alice_pid" "$bob_pid"; stop_jobs "$watch_pid" "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT


# The page script both windows run; ROLE picks its part.
driver() {
  cat <<JS
const ROLE = '$1', VOICE = '$voice', GROUP = '$group', CHANNEL = '$channel', DM = '$dm', PEER = '$2';
$(page_script_helpers)
$(voice_page_helpers)
const press = async (what, find) => (await until('the ' + what + ' button', find)).click();
const clickLink = async (what, href) => (await until(what, () => document.querySelector('a[href="' + href + '"]'))).click();
const trayTiles = () => all('[data-testid="tray-tile"]');
const composer = () => document.querySelector('[data-testid="composer-input"]');
const centre = (el) => { const b = el.getBoundingClientRect(); return Math.round(b.x + b.width / 2) + ',' + Math.round(b.y + b.height / 2); };
// Each press on the composer, numbered, so the shell types into it only once the page has had
// the press that gives it the focus.
let composerPresses = 0;
document.addEventListener('mousedown', (e) => {
  if (composer()?.contains(e.target)) log('the composer was pressed ' + ++composerPresses);
}, true);
// Each context menu, numbered, and whether it opened on the sent picture: a menu opened beside
// it is the page's own (whose first entry reloads the page), so the shell copies only from one
// that opened on the picture, and otherwise tries again where the picture now is.
let menus = 0;
const sentPicture = () => document.querySelector('[data-testid="media-tile"] img.media-tile-content');
document.addEventListener('contextmenu', (e) => {
  const onPicture = e.target instanceof Element && e.target.closest('[data-testid="media-tile"] img.media-tile-content');
  log('menu ' + ++menus + ' opened ' + (onPicture ? 'on the picture' : 'off the picture, which is at ' + (sentPicture() ? centre(sentPicture()) : 'nowhere')));
}, true);
// Resolves once the element's centre reads the same twice in a row, a fifth of a second apart.
async function standsStill(el) {
  let last = '';
  for (let i = 0; i < 100 && centre(el) !== last; i++) {
    last = centre(el);
    await sleep(200);
  }
}
async function closeTiles() {
  for (const tile of trayTiles()) tile.querySelector('[aria-label^="Remove"]')?.click();
  await until('the tray empty', () => trayTiles().length === 0);
}
async function alice() {
  await until('the Security entry', () => document.querySelector('a[href="/security"]'), 120);
  log('alice is shown at ' + innerWidth + 'x' + innerHeight);
  // The Security page leads to linking a new device.
  await clickLink('the Security entry', '/security');
  await until('the Security page', () => document.querySelector('[data-testid="security-page"]'));
  await press('Link a new device', () => document.querySelector('[data-section="linkDevice"] button'));
  await until('the link-device page', () => document.querySelector('[data-testid="link-pin"]'));
  log('alice opened "Link a new device" from the Security page');
  await heldUntilChecked('the photograph of the link-device page');
  // Ctrl+K, "notes", "Search messages for".
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
  const field = await until('the quick switcher', () => document.querySelector('[data-testid="quick-switcher"] input'));
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'notes');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  const searchRow = await until('the search row', () => all('[data-testid="quick-switcher"] li').find((li) => li.textContent.includes('Search messages for')));
  searchRow.click();
  const result = await until('a search result', () => document.querySelector('[data-testid="search-result"]'), 30);
  log('alice searched from the switcher: the field reads "' + document.querySelector('.search-input').value + '", first result "' + result.textContent.trim().slice(0, 80) + '"');
  await heldUntilChecked('the photograph of the search');
  // The channel, then a picked file.
  await clickLink('the channel in the sidebar', '/groups/' + GROUP + '/channels/' + CHANNEL);
  await until('the composer', composer);
  await press('Add files', () => document.querySelector('[aria-label="Add files"]'));
  log('alice asked for the file chooser');
  const picked = await until('the picked tile with its picture', () => trayTiles().find((t) => t.querySelector('.tray-preview img')), 60);
  log('alice picked a file: "' + picked.querySelector('.tray-name').textContent + '" ' + picked.querySelector('.tray-size').textContent);
  await heldUntilChecked('the photograph of the picked file');
  await closeTiles();
  await press('Add files', () => document.querySelector('[aria-label="Add files"]'));
  log('alice asked for the file chooser again');
  const refused = await until('the refusal', () => document.querySelector('[data-testid="attach-refused"]'), 60);
  log('alice typed a name that is no file: "' + refused.textContent + '", ' + trayTiles().length + ' tiles');
  await heldUntilChecked('the photograph of the refusal');
  // An image another program put on the clipboard, pasted with Ctrl+V in the composer.
  log('alice waits for the pasted image in the composer at ' + centre(composer()));
  const pasted = await until('the pasted tile', () => trayTiles().find((t) => t.querySelector('.tray-preview img')), 60);
  log('alice pasted an image from another program: ' + trayTiles().length + ' tile(s) "' + pasted.querySelector('.tray-name').textContent + '", composer text "' + composer().value + '"');
  await heldUntilChecked('the photograph of the pasted picture');
  // Sent, so the log shows it; then "Copy Image" on it and Ctrl+V.
  composer().focus();
  composer().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const shown = await until('the sent picture in the log', sentPicture, 60);
  shown.scrollIntoView({ block: 'center' });
  await standsStill(shown);
  log('the picture is at ' + centre(shown) + ', the composer at ' + centre(composer()));
  const again = await until('the copied tile', () => trayTiles().find((t) => t.querySelector('.tray-preview img')), 60);
  log('alice pasted the copied picture: ' + trayTiles().length + ' tile(s) "' + again.querySelector('.tray-name').textContent + '", composer text "' + composer().value + '"');
  await heldUntilChecked('the photograph of the copied picture');
  await closeTiles();
  // The voice channel.
  await clickLink('the voice channel in the sidebar', '/groups/' + GROUP + '/voice/' + VOICE);
  await press('Join Voice', () => button('Join Voice'));
  await until('two tiles', () => tiles().length === 2, 120);
  log('alice is in the call with bob');
}
async function bob() {
  await until('the DMs entry', () => document.querySelector('a.sidebar-header[href="/dms"]'), 120);
  const request = await until('the request under DMs', () => document.querySelector('[data-testid="sidebar-dm-request"]'), 120);
  // The badge shows the unread counters, which a loaded machine may bring a moment after the row.
  const badgeOf = () => document.querySelector('a.sidebar-header[href="/dms"] .badge')?.textContent;
  const badge = await until('the DMs badge', badgeOf, 30).catch(() => 'none');
  log('bob sees the request: "' + request.textContent.trim() + '", the DMs badge ' + badge);
  await until('alice in the voice channel', () => all('[data-testid="voice-members-' + VOICE + '"] li').length === 1, 600);
  await clickLink('the voice channel in the sidebar', '/groups/' + GROUP + '/voice/' + VOICE);
  await press('Join Voice', () => button('Join Voice'));
  await until('two tiles', () => tiles().length === 2, 120);
  await until('the live microphone', () => document.querySelector('[data-mic-state="live"]'), 60);
  log('bob is in the call with alice');
  await until('muted by the tray', () => document.querySelector('[data-mic-state="muted"]'), 60);
  log('bob is muted from the tray: his button reads "' + document.querySelector('[data-mic-state]').getAttribute('aria-label') + '"');
  await until('alice gone', () => !tileOf(PEER), 60);
  log('bob sees alice leave: ' + tiles().length + ' tile');
}
// The shell types the PIN only once its first box has the keyboard focus.
until('the PIN entry', () => document.activeElement?.closest('.auth-form') && document.activeElement.tagName === 'INPUT', 60)
  .then(() => log('the PIN entry has the focus'), () => {});
(ROLE === 'alice' ? alice() : bob()).catch((e) => log('stopped: ' + e.message));
JS
}
driver alice "$bob" >"$work/alice.js"
driver bob "$alice" >"$work/bob.js"

mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" && chmod 700 "$work/run"
cp "$work/shot.png" "$work/home-alice/shot.png"  # picked in alice's chooser, from her home
# open_window <name> <data> <tray 0|1>: the user's window on its own sound server and session
# bus (with the stand-in tray host when asked), unlocked with the PIN; sets window_pid.
open_window() {
  local name=$1 data=$2 tray=$3
  local program=("$venlox")
  # The program starts once the tray host holds its name (within 30 s), as a desktop's panel is
  # up before the programs of a session: on a loaded machine the host's start could otherwise
  # come after the program's tray item looked for it.
  # The bus's traffic is kept (dbus-monitor) to tell, when the tray item is missing, whether the
  # item never asked the host, asked and was refused, or asked a host that was gone.
  [ "$tray" = 1 ] && program=(bash -c 'source "$4"
                                       dbus-monitor >"$3" 2>&1 &
                                       /usr/bin/python3 "$1" >"$2" 2>&1 &
                                       within 30 grep -q "watcher: name taken" "$2"
                                       exec "$0"' "$venlox" "$tests_dir/standin_tray_host.py" "$work/$name.watcher" "$work/$name.bus" \
                                "$tests_dir/../../../tools/tests/within.sh")
  # How the program ended goes to its log: a signal (139 a crash, 134 an abort, 137 a kill)
  # tells a program that died from one that hung. Core dumps are on, into its home folder (its
  # working folder, as for a user who starts it from a terminal at home).
  program=(bash -c '"$@"; status=$?; echo "[check] the program ended with status $status" >&2; exit $status' ended "${program[@]}")
  (cd "$work/home-$name" && ulimit -c unlimited 2>/dev/null; marked_session env DISPLAY="$display" VENLOX_DATA_DIR="$data" XDG_RUNTIME_DIR="$work/run" HOME="$work/home-$name" \
    PULSE_SERVER="unix:$work/pulse-$name/native" VENLOX_SHELL_TRACE=1 VENLOX_DEV_SCRIPT="$work/$name.js" \
    dbus-run-session -- "${program[@]}" >"$work/$name.out" 2>"$work/$name.err") &
  window_pid=$!
}
# program_of <window pid>: the window's program, the first venlox below its session bus (under
# the wrapper that reports its end, and the tray host's shell for bob).
program_of() {
  local level=$1 next pid
  for _ in 1 2 3 4; do
    next=
    for pid in $level; do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = venlox ] && echo "$pid" && return 0
      next+=" $(pgrep -P "$pid" | tr '\n' ' ')"
    done
    level=$next
  done
  return 1
}
window_of() { DISPLAY=$display xdotool search --onlyvisible --pid "$(program_of "$1")" 2>/dev/null | tail -1; }
# alice's page goes on once the check has looked at a step (heldUntilChecked): her window a
# pixel narrower or back at her kept width.
nudge_alice() { nudge_window "$(window_of "$alice_pid")" 1400 1399; }
# menu_shown <window pid>: its program shows a second window (a popup menu) beside its own.
menu_shown() { [ "$(DISPLAY=$display xdotool search --onlyvisible --pid "$(program_of "$1")" 2>/dev/null | wc -l)" -ge 2 ]; }
menu_gone() { ! menu_shown "$1"; }
# clipboard_offers <type>: the clipboard's owner offers that type.
clipboard_offers() { DISPLAY=$display timeout 5 xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx "$1"; }
clipboard_lacks() { ! clipboard_offers "$1"; }
unlock() {  # unlock <name> <window pid>
  check "$1's window shows the PIN entry" wait_for_line 40 'pin-entry\|\[bridge\] get_session -> 200' "$work/$1.err"
  step 40 "$1" 'the PIN entry has the focus'
  DISPLAY=$display xdotool windowfocus --sync "$(window_of "$2")" type --delay 120 1234
  check "$1's window unlocks" wait_for_line 30 '\[bridge\] unlock -> 200' "$work/$1.err"
}

# alice's window: its size is read from the screen from the moment it is mapped.
open_window alice "$alice_data" 0
alice_pid=$window_pid
first_size=
for _ in $(seq 1 600); do
  id=$(window_of "$alice_pid")
  if [ -n "$id" ]; then first_size=$(DISPLAY=$display xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p'); break; fi
  sleep 0.05
done
check "alice's window is first shown at her kept 1400x900 ($first_size)" test "$first_size" = 1400x900
shot first-use-alice-first-frame
unlock alice "$alice_pid"
step 30 alice 'alice is shown at 1400x900' first-use-alice-unlocked
grep -aho '\[check\] alice is shown at.*' "$work/alice.out" "$work/alice.err" | head -1
step 60 alice 'alice opened "Link a new device" from the Security page' first-use-link-device
nudge_alice
step 60 alice 'alice searched from the switcher: the field reads "notes"' first-use-search
grep -aho '\[check\] alice searched.*' "$work/alice.out" "$work/alice.err" | head -1
nudge_alice

chooser() { type_into_chooser 'Add files' "$1" "first-use-chooser-$2" "$work/home-alice"; }  # chooser <typed path> <shot>
# A click into alice's composer (its centre as her page logged it), then Ctrl+V.
composer_presses=0
paste_into_composer() {  # paste_into_composer <x,y>
  DISPLAY=$display xdotool windowfocus --sync "$(window_of "$alice_pid")" mousemove "${1%,*}" "${1#*,}" click 1
  composer_presses=$((composer_presses + 1))
  check "alice's composer has the press" within 30 grep -aq "\[check\] the composer was pressed $composer_presses\b" \
    "$work/alice.out" "$work/alice.err"
  DISPLAY=$display xdotool key ctrl+v
}
step 60 alice 'alice asked for the file chooser'
check "the file chooser takes the picked PNG" chooser "$work/home-alice/shot.png" picked
step 60 alice 'alice picked a file: "shot.png"' first-use-picked
grep -aho '\[check\] alice picked a file.*' "$work/alice.out" "$work/alice.err" | head -1
# In the tray's own format: a tenth of a KB below 10 KB, whole KB above.
shown_size=$(awk -v b="$png_size" 'BEGIN { v = b / 1024; if (v < 10) printf "%.1f KB", v; else printf "%d KB", int(v + 0.5) }')
check "the tile shows the file's own size ($png_size bytes: $shown_size)" grep -aq "\[check\] alice picked a file: \"shot.png\" $shown_size" "$work/alice.out" "$work/alice.err"
nudge_alice
step 30 alice 'alice asked for the file chooser again'
check "the file chooser takes a mistyped name" chooser "$work/home-alice/shto.png" typo
step 60 alice 'alice typed a name that is no file' first-use-refused
grep -aho '\[check\] alice typed a name.*' "$work/alice.out" "$work/alice.err" | head -1
nudge_alice

# An image another program put on the clipboard; Ctrl+V in alice's composer.
step 30 alice 'alice waits for the pasted image in the composer at'
# -quiet keeps it in the foreground, so that stopping this job ends its hold on the clipboard.
DISPLAY=$display xclip -quiet -selection clipboard -t image/png -i "$work/shot.png" >/dev/null &
xclip_pid=$!
check "the clipboard holds the picture" within 10 clipboard_offers image/png
paste_into_composer "$(grep -aho '\[check\] alice waits for the pasted image in the composer at [0-9]*,[0-9]*' "$work/alice.out" "$work/alice.err" | head -1 | sed 's/.* at //')"
step 60 alice 'alice pasted an image from another program: 1 tile(s)' first-use-pasted
grep -aho '\[check\] alice pasted an image.*' "$work/alice.out" "$work/alice.err" | head -1
check "and no text in the composer" grep -aq '\[check\] alice pasted an image from another program: 1 tile(s) "[^"]*", composer text ""' "$work/alice.out" "$work/alice.err"
stop_jobs "$xclip_pid"
# So that what the clipboard offers next is what the window copied.
check "the other program's picture left the clipboard" within 10 clipboard_lacks image/png
nudge_alice

# "Copy Image" from the picture's menu in the log, then Ctrl+V.
step 90 alice 'the picture is at'
places=$(grep -aho '\[check\] the picture is at [0-9]*,[0-9]*, the composer at [0-9]*,[0-9]*' "$work/alice.out" "$work/alice.err" | head -1)
menus=0
# open_picture_menu <x,y>: the menu of a right click there, up to three tries: a menu that
# opened beside the picture is closed and the click made again where the page says it is now.
open_picture_menu() {
  local at=$1 line _
  for _ in 1 2 3; do
    DISPLAY=$display xdotool windowfocus --sync "$(window_of "$alice_pid")" mousemove "${at%,*}" "${at#*,}" click 3
    menus=$((menus + 1))
    within 20 menu_shown "$alice_pid" || return 1
    within 20 grep -aq "\[check\] menu $menus opened" "$work/alice.out" "$work/alice.err" || return 1
    line=$(grep -aho "\[check\] menu $menus opened.*" "$work/alice.out" "$work/alice.err" | head -1)
    [[ $line == *"on the picture"* ]] && return 0
    echo "the menu opened beside the picture (${line#*opened }); again"
    DISPLAY=$display xdotool key Escape
    within 20 menu_gone "$alice_pid" || return 1
    at=${line##* at }
  done
  return 1
}
at=$(sed 's/.*the picture is at \([0-9]*,[0-9]*\),.*/\1/' <<<"$places")
# copy_picture <x,y>: "Copy Image" from the picture's menu ("Copy Image" first, "Copy Image
# Address" under it). Keys that reach a menu before it takes the keyboard are lost, so a menu
# that copied nothing is closed and opened again, up to three times.
copy_picture() {
  local _
  for _ in 1 2 3; do
    open_picture_menu "$1" || return 1
    shot first-use-picture-menu
    DISPLAY=$display xdotool key Down Return
    within 10 clipboard_offers image/png && return 0
    echo "the menu copied nothing; again"
    menu_shown "$alice_pid" && DISPLAY=$display xdotool key Escape
    within 20 menu_gone "$alice_pid" || return 1
  done
  return 1
}
check "the window copied the picture from its menu" copy_picture "$at"
# A click while the menu is still up only dismisses it: the composer would never have it.
check "the picture's menu is gone" within 20 menu_gone "$alice_pid"
paste_into_composer "${places##* at }"
step 60 alice 'alice pasted the copied picture: 1 tile(s)' first-use-copied
grep -aho '\[check\] alice pasted the copied picture.*' "$work/alice.out" "$work/alice.err" | head -1
check "and no address in the composer" grep -aq '\[check\] alice pasted the copied picture: 1 tile(s) "[^"]*", composer text ""' "$work/alice.out" "$work/alice.err"
nudge_alice

# bob's window beside alice's, on a session bus with a tray host.
DISPLAY=$display xdotool mousemove 1700 400
open_window bob "$bob_data" 1
bob_pid=$window_pid
unlock bob "$bob_pid"
bob_window=$(window_of "$bob_pid")
DISPLAY=$display xdotool windowsize "$bob_window" 660 900 windowmove "$bob_window" 1410 0
step 120 bob 'bob sees the request:' first-use-dm-request
grep -aho '\[check\] bob sees the request.*' "$work/bob.out" "$work/bob.err" | head -1
check "with its mark and counted in the DMs badge" grep -aq '\[check\] bob sees the request: "[^"]*alice[^"]*Request[^"]*", the DMs badge [1-9]' "$work/bob.out" "$work/bob.err"

failures_before_call=$failures
step 120 alice 'alice is in the call with bob'
step 120 bob 'bob is in the call with alice' first-use-in-call
# A call that never came up: each window's last voice lines in the run's output, and every
# thread's stack of its program beside the shots, to tell a stalled join from a slow one.
# A program that is gone: its last lines, what its log kept of a panic, and the stacks of its core.
call_stacks() {  # call_stacks <name> <window pid> <data folder>
  local program core
  echo "--- $1's last voice lines"
  grep -a '^\[voice' "$work/$1.err" 2>/dev/null | tail -12
  program=$(program_of "$2" 2>/dev/null | head -1)
  if [ -z "$program" ]; then
    echo "--- $1's program is no longer running; its last lines:"
    grep -av '^\[bridge\]' "$work/$1.err" 2>/dev/null | tail -n 25
    find "$3" -name 'venlox.log*' -exec grep -ah -A3 '\[panic\]' {} + 2>/dev/null | tail -n 8
    core=$(ls -t "$work/home-$1"/core* 2>/dev/null | head -1)
    [ -n "$core" ] && command -v gdb >/dev/null || return 0
    # The crashing thread's stack first (bt), then every thread's.
    timeout 120 gdb "$venlox" "$core" -batch -ex bt -ex 'thread apply all bt' >"$shots/call-stacks-$1.txt" 2>&1
    echo "--- $1's program left a core; its threads are in $shots/call-stacks-$1.txt; the crashing one:"
    sed -n '/^Program terminated/,/^Thread [0-9]/p' "$shots/call-stacks-$1.txt" | head -n 40
    return 0
  fi
  command -v gdb >/dev/null || return 0
  timeout 60 gdb -p "$program" -batch -ex 'thread apply all bt' >"$shots/call-stacks-$1.txt" 2>&1
  echo "--- $1's threads are in $shots/call-stacks-$1.txt"
}
if [ "$failures" -gt "$failures_before_call" ]; then
  call_stacks alice "$alice_pid" "$alice_data"
  call_stacks bob "$bob_pid" "$bob_data"
fi

# The tray's "Mute mic": the item's menu on bob's session bus, clicked as a tray host would.
bus=
bob_program=$(program_of "$bob_pid") && bus=$(tr '\0' '\n' <"/proc/$bob_program/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
# The item registers with the tray host and draws its menu on its own time: asked again until
# the menu holds "Mute mic".
item= menu= layout= mute_id=
tray_mute_item() {
  item=$(sed -n 's/^watcher: RegisterStatusNotifierItem \([^ ]*\) .*/\1/p' "$work/bob.watcher" | head -1)
  [ -n "$item" ] || return 1
  menu=$(gdbus call --address "$bus" --dest "$item" --object-path "$(sed -n 's/^watcher: RegisterStatusNotifierItem [^ ]* //p' "$work/bob.watcher" | head -1)" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu 2>/dev/null | grep -o "'/[^']*'" | tr -d "'")
  [ -n "$menu" ] || return 1
  layout=$(gdbus call --address "$bus" --dest "$item" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]' 2>/dev/null)
  mute_id=$(grep -o "([0-9]*, {[^}]*'label': <'Mute mic'>" <<<"$layout" | head -1 | sed 's/^(\([0-9]*\),.*/\1/')
  [ -n "$mute_id" ]
}
within 30 tray_mute_item
echo "$layout" >"$shots/tray-menu-layout.txt"
check "bob's tray menu has \"Mute mic\" (item ${mute_id:-none} of ${menu:-no menu})" test -n "$mute_id"
# Without the item, what the tray host saw is what tells a missing registration from a host
# that never came up.
# The item's own warnings (the indicator library's, GLib's) tell a registration it gave up on.
[ -n "$mute_id" ] || { echo "--- bob's tray host"; tail -20 "$work/bob.watcher"
                       echo "--- bob's tray lines"; grep -a -i 'tray\|indicator\|dbusmenu\|StatusNotifier\|CRITICAL' "$work/bob.err" | tail -20
                       echo "--- bob's bus, the tray's calls and names"
                       grep -a -n -A3 -E 'StatusNotifier|NotificationItem|dbusmenu|member=(Hello|GetNameOwner|NameOwnerChanged)|^error' "$work/bob.bus" | head -120
                       # The excerpt ends early on a long bus log, and what the item did last is
                       # what tells a registration it never sent from one nobody answered: the whole
                       # logs are kept beside the screenshots.
                       cp "$work/bob.bus" "$shots/tray-failure-bus.txt"; cp "$work/bob.watcher" "$shots/tray-failure-host.txt"
                       cp "$work/bob.err" "$shots/tray-failure-bob.err"
                       echo "--- the whole bus log, the host's and bob's are kept in $shots (tray-failure-*)"; }
gdbus call --address "$bus" --dest "$item" --object-path "$menu" --method com.canonical.dbusmenu.Event \
  "$mute_id" clicked '<int32 0>' 0 >/dev/null 2>&1
step 30 bob 'bob is muted from the tray' first-use-tray-muted
grep -aho '\[check\] bob is muted from the tray.*' "$work/bob.out" "$work/bob.err" | head -1
check "the tray offers \"Unmute mic\" now" wait_for_line 10 '\[tray\] shows .* mute="Unmute mic"' "$work/bob.err"

# alice closes her window during the call: she leaves it, and bob sees her go. She is gone
# because her program said so, not because the room server stopped hearing from her (its
# ping timeout would also take her off bob's stage, late). How soon bob sees it is a
# latency, printed for a look, not held to a number on a machine shared with other builds.
# The window is frameless: its own title bar's close button, 23 px in from the top right corner.
sfu_lines_before=$(wc -l <"$work/sfu.err")
closed_at=$(date +%s%N)
DISPLAY=$display xdotool mousemove 1377 17 click 1
step 20 bob 'bob sees alice leave' first-use-alice-left
echo "info: bob saw alice leave $(( ($(date +%s%N) - closed_at) / 1000000 )) ms after her close"
check "alice's program left the call and the rooms on its way out" wait_for_line 10 '\[shutdown\] left the call and the rooms' "$work/alice.err"
check "the room server was told, not timed out (no one stopped pinging)" \
  bash -c "! tail -n +$((sfu_lines_before + 1)) '$work/sfu.err' | grep -q 'stopped pinging'"

for name in alice bob; do
  check "$name's window printed no Gtk-CRITICAL line" bash -c "! grep -aq 'Gtk-CRITICAL' '$work/$name.out' '$work/$name.err'"
  check "$name's window printed no \"not available in this build yet\"" \
    bash -c "! grep -aq 'not available in this build yet' '$work/$name.out' '$work/$name.err'"
done
grep -h 'Gtk-CRITICAL\|not available in this build yet' "$work"/alice.out "$work"/alice.err "$work"/bob.out "$work"/bob.err | sort | uniq -c | head -10
grep -aho '\[check\] \(timed out\|stopped\).*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | head -5
echo "$failures failure(s)"
test "$failures" -eq 0
