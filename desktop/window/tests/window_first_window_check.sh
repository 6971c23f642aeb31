#!/usr/bin/env bash
# The first window under Xvfb, at the size the program first opens it (the smallest it opens).
# A new user's start: the email page, the "Sign in with another device" card, the code, the
# Secret Key, the PIN, the look chooser and Home; each page is measured for anything cut off or
# sticking out of its card (it may scroll, nothing may be clipped) and photographed. Then bob's
# second start with the key file: every frame of the window until his PIN page is looked at, and
# none may be the nearly white frame of a page not yet painted; unlocked, he joins his group's
# voice channel on a private sound server, and his voice tile fills the stage as a video's does.
# Screenshots go to <shots dir>.
# Usage: window_first_window_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/voice_pulse.sh"
need_tools pulseaudio pactl Xvfb xdotool xwd convert dbus-run-session jq
# alice's group with bob in it and a voice channel on the room server the testbed started.
start_with_bob_in_alice_group
sfu_url=$(jq -r .url "$work/sfu-ports.json")
control /_test/ds/seed -H 'content-type: application/json' --data-binary "{\"livekit_url\":\"$sfu_url\"}" >/dev/null
new_voice_channel
start_pulse bob 660
start_xvfb 1280x800
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-new" "$work/home-bob" && chmod 700 "$work/run"

# What a page shows that the user cannot reach: an element sticking out of the nearest box that
# clips it without scrolling (the window itself clips the interface), or out of its gate card.
fit_helpers() {
  cat <<'JS'
const named = (el) => el.tagName.toLowerCase() + (el.dataset.testid ? '[' + el.dataset.testid + ']' : '') +
  (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '');
const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';
const scrolls = (value) => value === 'auto' || value === 'scroll';
function cutOff(root) {
  const found = [];
  for (const el of root.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (r.width < 2 || r.height < 2 || style.visibility === 'hidden' || style.position === 'fixed') continue;
    if (el.closest('.dot-backdrop, [role="tooltip"]')) continue;
    const card = el.parentElement?.closest('.gate-card');
    if (card) {
      const c = card.getBoundingClientRect();
      if (r.left < c.left - 1 || r.right > c.right + 1 || r.top < c.top - 1 || r.bottom > c.bottom + 1)
        found.push(named(el) + ' sticks out of its card');
    }
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (!clips(s)) continue;
      if (s.textOverflow === 'ellipsis') break;  // shortened on purpose, its whole text in its title
      const b = a.getBoundingClientRect();
      const outX = r.left < b.left - 1 || r.right > b.right + 1;
      const outY = r.top < b.top - 1 || r.bottom > b.bottom + 1;
      if ((outX && !scrolls(s.overflowX)) || (outY && !scrolls(s.overflowY))) found.push(named(el) + ' is cut off by ' + named(a));
      break;
    }
  }
  return [...new Set(found)];
}
// A gate page scrolled to its end: the card's bottom edge is in the window, with room below it.
// A loaded machine may still be laying the card out (its picture arriving) when it is first
// scrolled, so it is scrolled again until it fits or 10 s have passed.
async function reachable(screen) {
  const card = screen.querySelector('.gate-card');
  const deadline = Date.now() + 10000;
  let bottom = 0, fits = false;
  do {
    screen.scrollTop = screen.scrollHeight;
    await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
    bottom = card ? card.getBoundingClientRect().bottom : 0;
    fits = bottom <= window.innerHeight - 8;
  } while (!fits && Date.now() < deadline);
  screen.scrollTop = 0;
  return fits ? [] : [named(card) + ' ends ' + Math.round(bottom - window.innerHeight) + ' px below the window, scrolled to its end'];
}
// A gate page as it opens: its whole card in the window, no scrolling needed.
function whole(screen) {
  const card = screen.querySelector('.gate-card');
  const r = card.getBoundingClientRect();
  if (r.top >= 0 && r.bottom <= window.innerHeight) return [];
  return [named(card) + ' ends ' + Math.round(r.bottom - window.innerHeight) + ' px below the window'];
}
// A field that takes a long code spans its card rather than sit cramped beside its button.
function roomy(field) {
  const width = field.getBoundingClientRect().width, card = field.closest('.gate-card').getBoundingClientRect().width;
  return width >= 0.75 * card ? [] : [named(field) + ' is cramped: ' + Math.round(width) + ' px of its card\'s ' + Math.round(card)];
}
// measured(what, root, tall): a tall page (more than any small window holds) may scroll, if its
// end can be reached; any other fits as it opens.
async function measured(what, root, tall = false) {
  await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
  const screen = root.closest('.gate-screen') ?? root.querySelector('.gate-screen');
  const faults = [...cutOff(root), ...(screen ? (tall ? await reachable(screen) : whole(screen)) : [])];
  for (const field of root.querySelectorAll('[data-testid="link-code-field"]')) faults.push(...roomy(field));
  log(what + ' at ' + window.innerWidth + 'x' + window.innerHeight + ': ' + (faults.length ? faults.join('; ') : 'fits'));
}
JS
}

# The new user's walk, page by page; each page is measured, then held until photographed.
{ page_script_helpers; fit_helpers; cat <<'JS'
const shown = (id) => document.querySelector(`[data-testid="${id}"]`);
const buttonNamed = (t) => all('button').find((b) => b.textContent.trim() === t && !b.disabled);
// The check types a code or a PIN once the box it goes into is empty and has the keyboard.
const emptyBoxFocused = () => document.activeElement?.classList.contains('code-box') && document.activeElement.value === '';
const setField = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
// Held until the check has photographed the page (its word is a narrower window), then on at the
// window's first size again.
async function photographed(what) {
  await heldUntilChecked('the photograph of ' + what);
  log(what + ' is photographed');
  await until('the window at its first size again', () => window.innerWidth === 650);
}
(async () => {
  const email = await until('the email page', () => shown('email-sign-in'), 120);
  await measured('the email page', email);
  await photographed('the email page');
  buttonNamed('Sign in with another device').click();
  const link = await until('the other-device card', () => shown('link-sign-in'));
  await until('its code', () => shown('offer-code') || shown('link-code-field'));
  // Its QR code and the code written out are taller than a small window: it scrolls.
  await measured('the other-device card', link.closest('.gate-screen'), true);
  await photographed('the other-device card');
  buttonNamed('Use email instead').click();
  setField(await until('the email field', () => document.querySelector('input[type="email"]')), 'newcomer@example.test');
  buttonNamed('Continue').click();
  await until('the code boxes', () => shown('email-sign-in') && document.querySelector('.code-box') && emptyBoxFocused());
  log('the code is asked');
  const secret = await until('the Secret Key page', () => shown('secret-key-screen'), 120);
  await measured('the Secret Key warning', secret);
  buttonNamed('I understand, show me the key').click();
  const key = (await until('the Secret Key', () => shown('secret-key'))).textContent.trim();
  await measured('the Secret Key', shown('secret-key-screen'));
  await photographed('the Secret Key');
  buttonNamed("I've saved it — continue").click();
  setField(await until('the key field', () => shown('secret-key-screen').querySelector('input')), key);
  shown('secret-key-screen').querySelector('button[type="submit"]').click();
  const pin = await until('the PIN page', () => shown('pin-create'), 120);
  await measured('the PIN page', pin);
  await until('the PIN box ready', emptyBoxFocused);
  log('the PIN is asked');
  await until('the PIN confirmation ready', () => shown('pin-create')?.querySelector('h1')?.textContent === 'Confirm PIN' && emptyBoxFocused());
  log('the PIN confirmation is asked');
  const look = await until('the look chooser', () => shown('appearance-choice'), 180);
  await measured('the look chooser', look);
  await photographed('the look chooser');
  buttonNamed('Continue').click();
  const home = await until('Home', () => shown('main-layout'), 120);
  await measured('Home', home);
  log('home is shown');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/new.js"

newcomer_data=$work/newcomer
join "$newcomer_data"
# The key file, as in every check: the window's own bus would have a desktop keyring ask for a
# password of its own over the page.
newcomer_server=$(server_dir "$newcomer_data")
mkdir -p "$newcomer_server" && chmod 700 "$newcomer_server" && printf 'file\n' >"$newcomer_server/keystore-backend"
window_data=$newcomer_data start_window "$work/new" / "$work/home-new" VENLOX_DEV_SCRIPT="$work/new.js"
check "the first window is shown" within 60 shown_window_of "$window_pid" >/dev/null
id=$(shown_window_of "$window_pid")
eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$id" | grep -E '^(WIDTH|HEIGHT)=')"
check "the first window opens at 650x480 (${WIDTH}x${HEIGHT})" test "${WIDTH}x${HEIGHT}" = 650x480
# measured_page <step> <shot>: the page's measurement is in, it fits, and it is photographed.
measured_page() {
  step 60 new "$1 at "
  check "$1 fits the window ($(grep -aho "\[check\] $1 at .*" "$work/new.out" "$work/new.err" | head -1))" \
    logged new "\[check\] $1 at 650x480: fits"
  [ -n "${2:-}" ] || return 0
  still_shot "$2"
  nudge "$window_pid" 650 640
  step 30 new "$1 is photographed"
  nudge "$window_pid" 650 640
}
measured_page 'the email page' first-window-1-email
measured_page 'the other-device card' first-window-2-other-device
step 60 new 'the code is asked'
code=$(code_for newcomer@example.test)
check "the testbed mailed a code ($code)" test -n "$code" -a "$code" != null
DISPLAY=$display xdotool windowfocus --sync "$id" type --delay 120 "$code"
measured_page 'the Secret Key warning'
measured_page 'the Secret Key' first-window-3-secret-key
measured_page 'the PIN page'
step 60 new 'the PIN is asked'
DISPLAY=$display xdotool windowfocus --sync "$id" type --delay 120 1234
step 60 new 'the PIN confirmation is asked'
DISPLAY=$display xdotool windowfocus --sync "$id" type --delay 120 1234
measured_page 'the look chooser' first-window-4-look
measured_page 'Home'
step 30 new 'home is shown'
still_shot first-window-5-home
cp "$work/new.out" "$work/new.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=

# bob's second start with the key file: the frames from the window's first until his PIN page.
check "his keys are in the key file" test "$(cat "$(server_dir "$bob_data")/keystore-backend" 2>/dev/null)" = file
frames=$work/frames
mkdir -p "$frames"
# record_frames: every picture of the program's window while it is shown, until the PIN page
# is reported or 300 pictures are taken.
record_frames() {
  local n=0 shown
  until [ -e "$frames/stop" ] || [ "$n" -ge 300 ]; do
    shown=$(DISPLAY=$display xdotool search --onlyvisible --name '^Venlox$' 2>/dev/null | tail -1)
    [ -n "$shown" ] && xwd -silent -display "$display" -id "$shown" -out "$frames/$(printf %04d "$n").xwd" 2>/dev/null && n=$((n + 1))
  done
}
# Unlocked, bob joins the voice channel alone; his tile is measured against the stage's body.
{ page_script_helpers; voice_page_helpers; cat <<JS
const VOICE_PATH = '/groups/$group/voice/$voice';
JS
cat <<'JS'
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  (await until('the voice channel', () => document.querySelector('a[href="' + VOICE_PATH + '"]'))).click();
  (await until('Join Voice', () => button('Join Voice'))).click();
  const tile = await until('his tile in the call', () => tiles().length === 1 && !tiles()[0].textContent.includes('Connecting') && tiles()[0], 90);
  await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
  const body = document.querySelector('.voice-stage-body');
  const pad = (side) => parseFloat(getComputedStyle(body)['padding' + side]);
  const room = { width: body.clientWidth - pad('Left') - pad('Right'), height: body.clientHeight - pad('Top') - pad('Bottom') };
  const r = tile.getBoundingClientRect();
  const fills = r.width >= 0.9 * room.width || r.height >= 0.9 * room.height;
  log('his voice tile is ' + Math.round(r.width) + 'x' + Math.round(r.height) + ' on a stage of ' +
    Math.round(room.width) + 'x' + Math.round(room.height) + ': ' + (fills ? 'fills it' : 'does not fill it'));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/bob.js"
record_frames &
recorder=$!
window_data=$bob_data PULSE_SERVER=unix:$work/pulse-bob/native \
  start_window "$work/bob" / "$work/home-bob" VENLOX_DEV_SCRIPT="$work/bob.js"
check "bob's window shows his PIN page" within 60 pin_entry_ready "$work/bob" 1
pin_entry_ready "$work/bob" 1 || show_window_output "$work/bob"
touch "$frames/stop"
wait "$recorder"
# pale_share <xwd>: the share of the picture's pixels that are nearly white (above 85 % grey).
pale_share() { convert "xwd:$1" -colorspace Gray -threshold 85% -format '%[fx:mean]' info: 2>/dev/null; }
count=0 pale=0 first_pale=
for frame in "$frames"/*.xwd; do
  [ -e "$frame" ] || continue
  count=$((count + 1))
  share=$(pale_share "$frame")
  if awk -v s="${share:-0}" 'BEGIN { exit !(s > 0.5) }'; then
    pale=$((pale + 1))
    [ -n "$first_pale" ] || first_pale=$frame
  fi
done
check "the window's frames were recorded ($count)" test "$count" -gt 0
check "no frame before the PIN page is nearly white ($pale of $count)" test "$pale" -eq 0
first=$(ls "$frames"/*.xwd 2>/dev/null | head -1)
[ -n "$first" ] && convert "xwd:$first" "$shots/first-window-6-first-frame.png"
[ -n "$first_pale" ] && convert "xwd:$first_pale" "$shots/first-window-6-pale-frame.png"
still_shot first-window-7-pin
unlock_shown_window "$work/bob"
step 120 bob 'his voice tile is '
check "his voice tile fills the stage ($(grep -aho '\[check\] his voice tile .*' "$work/bob.out" "$work/bob.err" | head -1))" \
  logged bob '\[check\] his voice tile is .*: fills it'
still_shot first-window-8-voice-stage
cp "$work/bob.out" "$work/bob.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
