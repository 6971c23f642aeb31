#!/usr/bin/env bash
# Screen share, camera and video tiles in two real windows under one Xvfb display: alice's and
# bob's, each with its own data folder and private sound server, in the voice channel of
# alice's group on the testbed and the stand-in room server. alice's capture helper is named by
# VENLOX_CAPTURE_BIN: a wrapper that lets the first screen capture exit at once (the failure
# sentence, then the next press recovers) and preloads the stand-in V4L2 cameras (two fake
# cameras) into every camera helper. A page script in each window drives its interface as a user
# would and writes "[check] ..." lines; this script follows them, reads the room server's
# forwarding state and alice's helpers, and takes a screenshot of each step.
# Usage: window_video_call_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox>
#        <venlox-capture-linux> <libvenlox-v4l2-shim.so> <shots dir> [compositing 0|1] [measure]
set -uo pipefail
# Two windows drawing live video in software (no GPU under Xvfb) beside a capture, an encoder and
# the room server: on two cores the screen arrives at a few frames a second and the windows'
# steps outrun their limits, so the check cannot tell a fault from a slow machine there.
cores=$(nproc)
[ "$cores" -ge 4 ] || { echo "two windows drawing video need at least 4 cores; this machine gives $cores"; exit 77; }
capture_helper=$(realpath "$5")
shim=$(realpath "$6")
shots=$7
compositing=${8:-1}
measure=${9:-}
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools pulseaudio Xvfb xdotool xclock convert
source "$(dirname "$0")/../../../tools/tests/standin_cameras.sh"
mkdir -p "$shots"

start_voice_world
start_pulse alice 440
start_pulse bob 660
# The windows take the top 800 lines; a ticking clock under them keeps the captured screen changing.
start_xvfb 1320x1000
clock_pid=
xclock -display "$display" -update 1 -geometry 180x180+1100+810 >/dev/null 2>&1 &
clock_pid=$!
alice_pid= bob_pid=
trap 'keep_logs; end_window "$alice_pid" "$bob_pid"; stop_jobs "$clock_pid" "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT
said() { grep -ho "\[check\] $2.*" "$work/$1.out" "$work/$1.err" | head -1; }

cameras null >"$work/cameras.json"
# alice's helper: cameras see the stand-in devices; the first screen capture exits at once.
cat >"$work/capture-helper" <<SH
#!/bin/sh
case " \$* " in
  *" --mode camera "*) ;;
  *) if [ ! -e "$work/share-failed-once" ]; then : >"$work/share-failed-once"; exit 1; fi ;;
esac
VENLOX_V4L2_SHIM="$work/cameras.json" LD_PRELOAD="$shim" exec "$capture_helper" "\$@"
SH
chmod +x "$work/capture-helper"
# alice's helpers: children of her program whose command lines start with the helper's path.
alice_program() { pgrep -P "$alice_pid" -x venlox; }
helpers() { pgrep -P "$(alice_program)" -f "^$capture_helper " | tr '\n' ' '; }
camera_helpers() { pgrep -P "$(alice_program)" -f "^$capture_helper .*--mode camera" | tr '\n' ' '; }
no_camera_helper() { [ -z "$(camera_helpers)" ]; }
no_screen_helper() { ! pgrep -P "$(alice_program)" -af "^$capture_helper " | grep -v -- '--mode camera' | grep -q .; }
tracks() { sfu_control /_test/sfu/tracks | tee "$work/tracks.json" >/dev/null; }
of_source() { jq "[.tracks[] | select(.source == \"$1\")] | length" "$work/tracks.json"; }
paused_for_bob() { tracks && jq -e '[.tracks[] | select(.source == "screen_share") | .subscribers[] | .disabled] == [true]' "$work/tracks.json" >/dev/null; }
forwarded_to_bob() { tracks && jq -e '[.tracks[] | select(.source == "screen_share") | .subscribers[] | .disabled] == [false]' "$work/tracks.json" >/dev/null; }

# The page script both windows run; ROLE picks its part.
driver() {
  cat <<JS
const ROLE = '$1', VOICE = '$voice', GROUP = '$group', PEER = '$2', ME = '$3', MEASURE = '$measure' === 'measure';
$(page_script_helpers)
const button = (text) => all('button').find((b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text || b.title === text);
const tiles = () => all('[data-testid="voice-tile"], [data-testid="stage-video"]');
const videoOf = (user, kind) => all('[data-testid="stage-video"]').find((t) => (t.dataset.identity || '').startsWith('voice-' + user) && t.dataset.kind === kind);
const statsOf = (tile) => tile?.querySelector('[data-testid="video-stats"]')?.textContent ?? '';
const drawn = (el) => Number(el?.querySelector('[data-frames-drawn]')?.dataset.framesDrawn ?? 0);
const drawing = (el) => el?.querySelector('[data-drawing]')?.dataset.drawing ?? 'no tile';
const peerMuted = () => all('[data-testid="voice-tile"]').find((t) => (t.dataset.identity || '').startsWith('voice-' + PEER))?.textContent.includes('Muted');
// A press while the previous toggle is still being answered is not sent again, so bob presses
// until the button reads what he wants (waiting a while after each press for it to show).
async function setMic(want) {
  for (let pressed = 0; pressed < 30; pressed++) {
    const state = () => document.querySelector('[data-mic-state]')?.dataset.micState;
    if (state() === want) return;
    document.querySelector('[data-mic-state]')?.click();
    for (let i = 0; i < 20 && state() !== want; i++) await sleep(100);
  }
  log('timed out: the microphone ' + want);
  throw new Error('the microphone ' + want);
}
const mute = () => setMic('muted');
const unmute = () => setMic('live');
const voiceLink = () => document.querySelector('a[href="/groups/' + GROUP + '/voice/' + VOICE + '"]');
const press = async (what, find, seconds = 60) => (await until('the ' + what + ' button', find, seconds)).click();
async function openVoiceChannel() {
  (await until('the voice channel in the sidebar', voiceLink)).click();
  await until('the voice channel page', () => document.querySelector('[data-testid="voice-stage"]'));
  // The members panel comes with the stage's own render: two drawn frames later it is there
  // when it is shown at all.
  await new Promise((drawnTwice) => requestAnimationFrame(() => requestAnimationFrame(drawnTwice)));
  document.querySelector('.panel-close-row')?.click();
}
async function closePanel() {
  for (let i = 0; i < 200; i++) {
    const close = document.querySelector('.panel-close-row');
    if (close) return close.click();
    await sleep(100);
  }
}
// A stream label of about the given height with a measured rate ("720p · 30fps"). The rate is
// logged, not judged: what a loaded machine captures, encodes and draws is its own (3 fps was
// seen beside a full parallel test run), and speed is the benchmark's to measure.
const near = (label, height) => {
  const m = /^(\\d+)p(?:x)? · (\\d+)fps$/.exec(label);
  return !!m && Math.abs(Number(m[1]) - height) <= 8 && Number(m[2]) > 0;
};
async function alice() {
  await until('the voice channel in the sidebar', voiceLink, 120);
  await closePanel();
  await openVoiceChannel();
  await press('Join Voice', () => button('Join Voice'));
  await until('both in the call', () => tiles().length === 2, 120);
  log('alice and bob are in the call');

  // The first capture helper exits at once.
  await press('Share screen', () => button('Share screen'));
  const failure = await until('the failure', () => document.querySelector('[data-testid="share-error"]')?.textContent.trim(), 60);
  log('alice sees the share failure: ' + failure);
  await press('Cancel (recover)', () => button('Cancel (recover)'));
  await until('the share button again', () => button('Share screen') && !document.querySelector('[data-testid="share-error"]'), 20);
  log('the next press recovered: "Share screen" again, no failure shown');

  await press('Share screen', () => button('Share screen'));
  const live = await until('the LIVE preview', () => videoOf(ME, 'screen')?.querySelector('[data-testid="live-badge"]'), 60);
  await until('the preview drawn', () => drawn(videoOf(ME, 'screen')) > 0, 30);
  log('alice sees her "' + live.textContent + '" preview (' + (videoOf(ME, 'screen').querySelector('[data-testid="share-sound"]')?.textContent ?? 'no sound state') + '), ' + drawn(videoOf(ME, 'screen')) + ' frames drawn');
  await press('Resolution', () => button('Resolution'));
  await until('the resolution panel', () => document.querySelector('[data-testid="resolution-panel"]'));
  log('alice opened "Resolution of what you send"');
  await press('720p', () => [...document.querySelectorAll('[data-testid="resolution-panel"] [data-testid="resolution-share"] button')].find((b) => b.textContent.trim() === '720p'));
  log('alice chose 720p for her share');
  // bob says he is done with each part by muting himself, and unmutes for the next.
  await until('bob done with the screen', () => peerMuted(), 240);
  await press('Stop screen share', () => button('Stop screen share'));
  await until('the own tile gone', () => !videoOf(ME, 'screen'), 30);
  log('alice stopped her share: her tile is gone');
  // bob unmutes once the screen is gone from his stage and mutes again once he sees the
  // camera: the camera goes on only after the first, so the second cannot come before it.
  await until('bob saw the screen go', () => !peerMuted(), 120);

  await press('Turn on camera', () => button('Turn on camera'));
  const picker = await until('the camera picker', () => document.querySelector('[data-testid="camera-picker"]'), 60);
  const cards = [...picker.querySelectorAll('[data-testid="picker-card"]')].map((c) => c.textContent.trim());
  log('alice sees "' + picker.querySelector('h2').textContent + '" with ' + cards.join(' and '));
  await press('Fake HD Camera', () => [...picker.querySelectorAll('[data-testid="picker-card"]')].find((c) => c.textContent.includes('Fake HD Camera')));
  const cam = await until('the own camera tile', () => videoOf(ME, 'camera'), 60);
  await until('the camera drawn', () => drawn(videoOf(ME, 'camera')) > 0, 30);
  log('alice sees her camera, mirrored: ' + cam.dataset.mirror + ', drawing ' + drawing(cam) + ', ' + drawn(cam) + ' frames drawn');
  await until('bob saw the camera', () => peerMuted(), 120);
  if (!document.querySelector('[data-testid="resolution-panel"]')) await press('Resolution', () => button('Resolution'));
  await press('360p', () => [...document.querySelectorAll('[data-testid="resolution-panel"] [data-testid="resolution-camera"] button')].find((b) => b.textContent.trim() === '360p'));
  log('alice chose 360p for her camera');
  await until('bob saw 360p', () => !peerMuted(), 120);
  await press('Turn off camera', () => button('Turn off camera'));
  await until('the own camera gone', () => !videoOf(ME, 'camera'), 30);
  log('alice turned her camera off: her tile is gone');
  // She stays in the call until the check has seen bob see the camera go, so that he sees the
  // camera turned off and not her leaving.
  await heldUntilChecked('bob saw the camera go');
  await press('Leave', () => button('Leave'));
  await until('out of the call', () => button('Join Voice'));
  log('alice left the call');

  // The settings page without a call: the camera test.
  (await until('the settings link', () => document.querySelector('a[href="/voice-settings"]') || button('Voice Settings'))).click();
  await press('Test camera', () => button('Test camera'), 60);
  await until('the preview running', () => document.querySelector('[data-testid="camera-preview"][data-preview="running"]'), 60);
  await until('the preview drawn', () => drawn(document.querySelector('[data-testid="camera-preview"]')) > 0, 30);
  const first = drawn(document.querySelector('[data-testid="camera-preview"]'));
  // The preview keeps drawing: a few more frames after the first ones.
  await until('the preview drawing on', () => drawn(document.querySelector('[data-testid="camera-preview"]')) >= first + 10, 60);
  log('alice tests her camera: ' + first + ' then ' + drawn(document.querySelector('[data-testid="camera-preview"]')) + ' frames drawn');
  // The check looks at the camera helper and the room server while the test runs.
  await heldUntilChecked('the check done with the camera test');
  await openVoiceChannel();
  log('alice left the settings page');
  if (!MEASURE) return;
  // The check looks for her camera helper's end first.
  await heldUntilChecked('the check done with the camera helper');

  // Sending her screen at its full size and her camera, for bob's measurement.
  await press('Join Voice', () => button('Join Voice'));
  await until('both in the call again', () => tiles().length === 2, 120);
  await press('Share screen', () => button('Share screen'));
  await until('the LIVE preview again', () => videoOf(ME, 'screen'), 60);
  if (!document.querySelector('[data-testid="resolution-panel"]')) await press('Resolution', () => button('Resolution'));
  await press('Source', () => [...document.querySelectorAll('[data-testid="resolution-share"] button')].find((b) => b.textContent.trim() === 'Source'));
  await press('Turn on camera', () => button('Turn on camera'));
  await press('Fake HD Camera', () => [...document.querySelectorAll('[data-testid="camera-picker"] [data-testid="picker-card"]')].find((c) => c.textContent.includes('Fake HD Camera')));
  await until('the camera again', () => videoOf(ME, 'camera'), 60);
  log('alice sends her screen at its source size and her camera');
}
async function bob() {
  await until('the voice channel in the sidebar', voiceLink, 120);
  await closePanel();
  await openVoiceChannel();
  await press('Join Voice', () => button('Join Voice'));
  await until('both in the call', () => tiles().length === 2, 120);
  const tile = await until('alice screen tile', () => videoOf(PEER, 'screen'), 180);
  log('bob sees alice\\'s screen tile: ' + statsOf(tile));
  const at720 = await until('the 720p label', () => near(statsOf(videoOf(PEER, 'screen')), 720) && statsOf(videoOf(PEER, 'screen')), 60);
  log('bob\\'s tile of alice\\'s screen reads ' + at720);
  // A tile that stays black (no frames delivered, or none drawn) fails here, however slow the machine.
  await until('alice screen drawn', () => drawn(videoOf(PEER, 'screen')) > 0, 60);
  log('bob\\'s tile of alice\\'s screen drew frames: ' + drawn(videoOf(PEER, 'screen')));
  // The tiles fill the stage: how much of the grid's box they cover, once the grid has laid them
  // out for the video's size (a busy machine draws the first frame before that settles).
  const box = () => document.querySelector('.voice-grid-box').getBoundingClientRect();
  const coverage = () => Math.round((100 * tiles().reduce((sum, t) => { const r = t.getBoundingClientRect(); return sum + r.width * r.height; }, 0)) / (box().width * box().height));
  await until('the tiles laid out over the stage', () => coverage() >= 50, 30).catch(() => {});
  log('bob\\'s stage of ' + Math.round(box().width) + 'x' + Math.round(box().height) + ' holds ' + tiles().length + ' tiles covering ' + coverage() + '%, the widest ' + Math.round(Math.max(...tiles().map((t) => t.getBoundingClientRect().width))) + ' px');
  // The check sees the room server forward alice's screen to him while the tile shows it.
  await heldUntilChecked('the check done with the forwarding');
  await press('Spotlight this video', () => videoOf(PEER, 'screen')?.querySelector('[aria-label="Spotlight this video"]'));
  await until('the spotlight', () => document.querySelector('[data-testid="spotlight"] .video-spotlight-main [data-testid="stage-video"]'));
  log('bob spotlights alice\\'s screen');
  await heldUntilChecked('the photograph of the spotlight');
  await press('Open fullscreen', () => document.querySelector('[data-testid="spotlight"] .video-spotlight-main [aria-label="Open fullscreen"]'));
  const viewer = await until('the viewer', () => document.querySelector('[data-testid="video-viewer"]'));
  log('bob views it full size: ' + viewer.querySelector('.video-viewer-bar').innerText.replace(/\\n/g, ' '));
  await heldUntilChecked('the photograph of the viewer');
  await press('Close stream (Esc)', () => button('Close stream (Esc)'));
  await until('the viewer closed', () => !document.querySelector('[data-testid="video-viewer"]'));
  log('bob closed the stream with "Close stream (Esc)"');
  await press('Open fullscreen', () => videoOf(PEER, 'screen')?.querySelector('[aria-label="Open fullscreen"]'));
  await until('the viewer again', () => document.querySelector('[data-testid="video-viewer"]'));
  document.activeElement?.blur?.();
  document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  await until('the viewer closed by Escape', () => !document.querySelector('[data-testid="video-viewer"]'));
  log('bob closed it again with Escape');
  // The stage kept the spotlight under the viewer; back to the grid before leaving the page.
  await press('Show everyone (grid)', () => button('Show everyone (grid)'), 5);
  await until('the grid', () => !document.querySelector('[data-testid="spotlight"]'));
  // Another page: no tile shows alice's screen.
  (await until('the settings link', () => button('Voice Settings'))).click();
  await until('the settings page', () => !document.querySelector('[data-testid="voice-stage"]'));
  log('bob is on another page');
  // The animation frames of a page without video, for comparison with the measurement.
  let idle = 0, idling = true;
  const idleTick = () => { idle++; if (idling) requestAnimationFrame(idleTick); };
  requestAnimationFrame(idleTick);
  await sleep(5000);
  idling = false;
  log('animation frames without video: ' + (idle / 5).toFixed(1) + '/s');
  // The check sees his forwarding paused on the room server while no tile shows it.
  await heldUntilChecked('the check done with the hidden tile');
  await openVoiceChannel();
  await until('the tile back', () => videoOf(PEER, 'screen'), 30);
  log('bob is back on the stage');
  // ... and resumed once it shows again, before alice stops sharing.
  await heldUntilChecked('the check done with the tile back');
  await mute();
  await until('alice stopped', () => !videoOf(PEER, 'screen'), 120);
  log('alice\\'s screen tile is gone from bob\\'s stage');
  await unmute();
  const camTile = await until('alice camera tile', () => videoOf(PEER, 'camera'), 120);
  await until('alice camera drawn', () => drawn(videoOf(PEER, 'camera')) > 0, 60);
  log('bob sees alice\\'s camera: ' + statsOf(camTile) + ', ' + drawn(videoOf(PEER, 'camera')) + ' frames drawn');
  await mute();
  const at360 = await until('the 360p label', () => /^360p/.test(statsOf(videoOf(PEER, 'camera'))) && statsOf(videoOf(PEER, 'camera')), 60);
  log('bob\\'s camera tile reads ' + at360);
  await unmute();
  await until('alice camera gone', () => !videoOf(PEER, 'camera'), 120);
  log('alice\\'s camera tile is gone from bob\\'s stage');
  if (!MEASURE) return;

  // Two streams at once in a large window: alice's screen spotlighted, her camera beside it.
  await until('both streams again', () => videoOf(PEER, 'screen') && videoOf(PEER, 'camera') && /^1000p/.test(statsOf(videoOf(PEER, 'screen'))) , 240);
  log('bob waits for the measurement');
  await until('the large window', () => window.innerWidth > 1000, 60);
  await press('Spotlight this video', () => videoOf(PEER, 'screen')?.querySelector('[aria-label="Spotlight this video"]'));
  // The measurement starts once both streams draw in their new places.
  await until('the spotlight', () => document.querySelector('[data-testid="spotlight"] .video-spotlight-main [data-testid="stage-video"]'));
  const placed = all('[data-testid="stage-video"]').map(drawn);
  await until('both streams drawing in place', () => all('[data-testid="stage-video"]').every((t, i) => drawn(t) > (placed[i] ?? 0)), 60);
  const tilesNow = all('[data-testid="stage-video"]');
  const before = tilesNow.map(drawn);
  let frames = 0, longest = 0, last = performance.now();
  let counting = true;
  const tick = (now) => { frames++; longest = Math.max(longest, now - last); last = now; if (counting) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  log('measuring');
  await sleep(10000);
  counting = false;
  log('measured: ' + tilesNow.map((t, i) => t.dataset.kind + ' ' + statsOf(t) + ' shown ' + Math.round(t.getBoundingClientRect().width * devicePixelRatio) + 'x' + Math.round(t.getBoundingClientRect().height * devicePixelRatio) + ' device px, ' + ((drawn(t) - before[i]) / 10).toFixed(1) + ' frames drawn/s').join('; ') + '; animation frames ' + (frames / 10).toFixed(1) + '/s, longest gap ' + Math.round(longest) + ' ms');
}
(ROLE === 'alice' ? alice() : bob()).catch((e) => log('stopped: ' + e.message));
JS
}
driver alice "$bob" "$alice" >"$work/alice.js"
driver bob "$alice" "$bob" >"$work/bob.js"

extra=()
[ "$compositing" = 1 ] && extra+=(VENLOX_ENABLE_COMPOSITING=1)
# alice's helper reads her X screen, not a desktop portal.
alice_only=(VENLOX_CAPTURE_BIN="$work/capture-helper" XDG_SESSION_TYPE=x11 WAYLAND_DISPLAY=)
open_alice_and_bob_windows ${extra[@]+"${extra[@]}"}

step 120 alice 'alice and bob are in the call' video-two-in-call
step 60 alice 'alice sees the share failure:' video-share-failed
said alice 'alice sees the share failure:'
check "the failure names the early exit" logged alice '\[check\] alice sees the share failure: Screen capture could not start (helper exited). Check screen-capture permission and try again.'
step 30 alice 'the next press recovered'
step 90 alice 'alice sees her "LIVE" preview' video-alice-live
said alice 'alice sees her'
check "one screen helper runs ($(helpers))" test -n "$(helpers)"
step 30 alice 'alice chose 720p for her share'
step 120 bob "bob sees alice's screen tile:"
said bob "bob sees alice's screen tile:"
step 60 bob "bob's tile of alice's screen reads" video-bob-720p
said bob "bob's tile of alice's screen reads"
step 60 bob "bob's tile of alice's screen drew frames:"
said bob "bob's tile of alice's screen drew frames:"
step 60 bob "bob's stage of" video-stage-filled
said bob "bob's stage of"
filled=$(said bob "bob's stage of" | sed -n 's/.* covering \([0-9]*\)%.*/\1/p')
check "the tiles fill bob's stage: ${filled:-no}% of it covered, at least half" test "${filled:-0}" -ge 50
check "the room server forwards alice's screen to bob" within 60 forwarded_to_bob
nudge "$bob_pid"
step 30 bob "bob spotlights alice's screen" video-bob-spotlight
nudge "$bob_pid"
step 30 bob 'bob views it full size:' video-bob-viewer
said bob 'bob views it full size:'
nudge "$bob_pid"
step 30 bob 'bob closed the stream with "Close stream (Esc)"' video-bob-viewer-closed
step 30 bob 'bob closed it again with Escape'
step 30 bob 'bob is on another page' video-bob-other-page
step 10 bob 'animation frames without video'
said bob 'animation frames without video'
check "bob's hidden tile pauses his forwarding on the room server" within 60 paused_for_bob
jq -c '[.tracks[] | select(.source == "screen_share") | {source, subscribers: [.subscribers[] | {disabled, frames_out}]}]' "$work/tracks.json"
nudge "$bob_pid"
step 30 bob 'bob is back on the stage'
check "and forwarding resumes when it shows again" within 60 forwarded_to_bob
nudge "$bob_pid"
step 90 alice 'alice stopped her share: her tile is gone' video-share-stopped
step 30 bob "alice's screen tile is gone from bob's stage"
check "no screen helper is left" within 60 no_screen_helper
step 60 alice 'alice sees "Choose a camera"' video-camera-picker
said alice 'alice sees "Choose a camera"'
step 60 alice 'alice sees her camera, mirrored' video-camera-on
said alice 'alice sees her camera, mirrored'
step 90 bob "bob sees alice's camera:"
said bob "bob sees alice's camera:"
step 30 alice 'alice chose 360p for her camera'
step 60 bob "bob's camera tile reads" video-camera-360p
said bob "bob's camera tile reads"
step 60 alice 'alice turned her camera off' video-camera-off
step 30 bob "alice's camera tile is gone from bob's stage"
nudge "$alice_pid"
step 60 alice 'alice left the call'
step 60 alice 'alice tests her camera:' video-settings-camera-test
said alice 'alice tests her camera:'
check "the camera test opened the stand-in's device (a camera helper runs: $(camera_helpers))" test -n "$(camera_helpers)"
tracks
check "and publishes nothing ($(of_source camera) camera tracks on the room server)" test "$(of_source camera)" = 0
ps -o pid,ppid,stat,etimes,args -p "$(camera_helpers | tr ' ' ',' | sed 's/,$//')" 2>/dev/null | cut -c1-160
nudge "$alice_pid"
step 30 alice 'alice left the settings page'
check "leaving the page closed the device (no camera helper left)" within 60 no_camera_helper
no_camera_helper || ps -o pid,ppid,stat,etimes,args -p "$(camera_helpers | tr ' ' ',' | sed 's/,$//')" | cut -c1-160
[ "$measure" = measure ] && nudge "$alice_pid"

if [ "$measure" = measure ]; then
  step 120 alice 'alice sends her screen at its source size and her camera'
  step 240 bob 'bob waits for the measurement'
  bob_window=$(DISPLAY=$display xdotool search --onlyvisible --pid "$(pgrep -P "$bob_pid" -x venlox)" | tail -1)
  DISPLAY=$display xdotool windowsize "$bob_window" 1320 1000 windowmove "$bob_window" 0 0
  # The page's CPU: bob's web process, over the ten seconds the page counts its frames.
  web=$(pgrep -P "$(pgrep -P "$bob_pid" -x venlox)" -f WebKitWebProcess | head -1)
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$web/stat"; }
  step 60 bob 'measuring'
  t0=$(cpu_ticks); s0=$(date +%s.%N)
  step 30 bob 'measured:' video-measure
  t1=$(cpu_ticks); s1=$(date +%s.%N)
  said bob 'measured:'
  python3 -c "print('bob\'s web process: %.0f%% of one core' % (100 * ($t1 - $t0) / $(getconf CLK_TCK) / ($s1 - $s0)))"
fi

grep -ho '\[check\] \(timed out\|stopped\).*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | head -5
grep -ho 'stays black[^"]*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | sort | uniq -c | head -5
echo "$failures failure(s)"
test "$failures" -eq 0
