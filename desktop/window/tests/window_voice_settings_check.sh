#!/usr/bin/env bash
# The voice settings page in the real window: bob's window under Xvfb on a private sound server
# with two microphones (440 Hz and 880 Hz) and a speaker sink, opened on "/voice-settings". The
# page lists the server's devices, its meter shows the tone during the mic test and falls when
# the tone is turned down, "Play sweep" plays about 1.5 s on the sink and the page returns to
# idle, and an audio processing switch is saved. The page script reports each step with a
# "[check]" line; screenshots of each step go to the shots folder.
# Usage: window_voice_settings_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/voice_pulse.sh"
need_tools pulseaudio pactl parec pacat Xvfb xdotool xwd convert dbus-run-session jq

start_with_bob_in_alice_group
start_pulse bob 440 880
export PULSE_SERVER=unix:$work/pulse-bob/native
# A stream of silence keeps the speaker sink running: an idle sink's monitor records nothing,
# and the start of a sound that wakes it is lost before the monitor's stream catches up.
pacat --playback --device=spk --format=s16le --rate=48000 --channels=1 --latency-msec=20 </dev/zero 2>/dev/null &
keeper_pid=$!
start_xvfb
window_pid= recorder=
trap 'end_window "$window_pid"; stop_jobs "$recorder" "$keeper_pid" "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT

{ page_script_helpers; section_page_helpers; voice_page_helpers; cat <<JS
const BOB = '$bob';
JS
  cat <<'JS'
const options = (label) => all('select[aria-label="' + label + '"] option').map((o) => o.value);
const meter = () => Number(document.querySelector('[role="meter"]')?.getAttribute('aria-valuenow') ?? 'NaN');
const phase = () => document.querySelector('[data-testid="test-phase"]')?.textContent ?? 'idle';
const section = (id) => () => document.querySelector('[data-section="' + id + '"]');
(async () => {
  // The check places the window first: a change of width from then on is the check's word.
  await until('the window placed', () => window.innerWidth >= 1270, 120);
  // The window opens where the session left off; the sidebar's entry opens the page.
  (await until('the Voice & video entry', () => document.querySelector('a[href="/voice-settings"]'), 120)).click();
  await closePanel();
  await until('the devices listed', () => options('Microphone').length > 1 && options('Speaker').length > 1, 120);
  log('the page lists microphones ' + options('Microphone').join(' ') + ' and speakers ' + options('Speaker').join(' '));
  await heldUntilChecked('the page photographed as it opens');
  await inView(section('test'));
  (await until('the Start mic test button', () => button('Start mic test'))).click();
  const loud = await until('the meter showing the tone', () => meter() > 0.05 && meter(), 60);
  log('the meter shows the tone at ' + loud.toFixed(3));
  await heldInView(section('test'), 'the tone turned down');
  const quiet = await until('the meter falling', () => meter() > 0 && meter() < loud / 2 && meter(), 60);
  log('the meter falls to ' + quiet.toFixed(3) + ' from ' + loud.toFixed(3));
  await heldInView(section('test'), 'the tone turned up again');
  (await until('the Stop mic test button', () => button('Stop mic test'))).click();
  await until('the mic test stopped', () => button('Start mic test') && meter() === 0);
  log('the mic test stopped, the meter at 0');
  // The check records the speaker before the sweep is asked for.
  await heldInView(section('test'), 'the speaker recorded');
  (await until('the Play sweep button', () => button('Play sweep'))).click();
  log('the sweep plays: ' + (await until('the playing phase', () => phase() !== 'idle' && phase(), 30)));
  await until('back at idle', () => phase() === 'idle' && button('Play sweep'), 30);
  log('the sweep ended, the page back at idle');
  await heldInView(section('test'), 'the sweep photographed');
  const agc = () => document.querySelector('[data-testid="agc"] input');
  await inView(agc);
  const was = (await until('the Auto Volume Leveling switch', agc)).checked;
  agc().click();
  await until('the switch turned', () => agc().checked !== was);
  // What the device keeps, read back as the page reads it, until the save has landed.
  let stored;
  for (let i = 0; i < 300 && stored?.auto_gain_control !== !was; i++) {
    if (i) await sleep(100);
    const reply = await call('get_preferences', { userId: BOB });
    stored = JSON.parse(reply.body);
    if (typeof stored === 'string') stored = JSON.parse(stored);
  }
  log('Auto Volume Leveling switched to ' + agc().checked + ', stored ' + stored?.auto_gain_control);
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/window.js"

mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
# The window takes another width to tell its page to go on; it switches back and forth
# between the full screen's width and a little less.
go_on() { check "the window is nudged on" nudge "$window_pid" 1280 1270; }
open_unlocked_window "$work/window" "/voice-settings" "$work/home" VENLOX_DEV_SCRIPT="$work/window.js"
check "the window is placed" within 30 place_window "$window_pid" 1280 800 0 0
step 120 window 'the page lists microphones'
still_shot voice-settings-open
go_on
listed=$(cat "$work/window.out" "$work/window.err" | grep -o '\[check\] the page lists microphones .*' | head -1)
check "the page lists both microphones and the speaker (${listed#\[check\] })" \
  grep -Eq 'microphones .*pulseaudio:mic .*pulseaudio:mic2.* and speakers .*pulseaudio:spk' <<<"$listed"
check "the page subscribes to the test events" wait_for_line 30 '\[bridge\] subscribe_voice_test_events -> 200' "$work/window.err"
step 60 window 'the meter shows the tone at' voice-settings-mic-test
check "the mic test started" grep -q '\[bridge\] start_mic_test -> 200' "$work/window.err"
# The tone at a fifth of its level: the meter follows.
pactl set-sink-volume tone 0.2
go_on
step 60 window 'the meter falls to' voice-settings-mic-test-quieter
grep -ho '\[check\] the meter falls to .*' "$work/window.out" "$work/window.err" | head -1
pactl set-sink-volume tone 1.0
go_on
step 60 window 'the mic test stopped, the meter at 0'
check "the mic test stops" wait_for_line 30 '\[bridge\] stop_mic_test -> 200' "$work/window.err"

parec --device=spk.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=10 >"$work/sweep.raw" &
recorder=$!
check "the speaker is being recorded" within 30 recording_started
go_on
step 60 window 'the sweep plays: Playing' voice-settings-sweep-playing
check "the sweep is asked for" grep -q '\[bridge\] play_test_tone -> 200' "$work/window.err"
step 60 window 'the sweep ended, the page back at idle'
check "the speaker recorded the sweep to its end" sound_recorded 30 "$work/sweep.raw" 1 300
kill "$recorder"; wait "$recorder" 2>/dev/null
recorder=
still_shot voice-settings-sweep-done
played=$(sound_heard_ms "$work/sweep.raw" 1 300)
check "the sink played about 1.5 s of sweep (got ${played:-no} ms)" test "${played:-0}" -ge 1300 -a "${played:-0}" -le 1600
go_on
step 60 window 'Auto Volume Leveling switched to'
saved=$(cat "$work/window.out" "$work/window.err" | grep -o '\[check\] Auto Volume Leveling switched to .*' | head -1)
check "the switch shows what was stored (${saved#\[check\] })" grep -Eq 'switched to (true|false), stored \1$' <<<"$saved"
check "the audio processing switch is saved" grep -q '\[bridge\] save_preferences -> 200' "$work/window.err"
check "the call's audio processing is set" wait_for_line 30 '\[bridge\] set_voice_audio_processing -> 200' "$work/window.err"
still_shot voice-settings-switch-saved
grep -E '\[bridge\] (list_audio_devices|start_mic_test|stop_mic_test|play_test_tone|set_voice_audio_processing|save_preferences)' "$work/window.err" | head -10
grep -ho '\[check\] \(timed out\|stopped\).*' "$work/window.out" "$work/window.err" | head -3
cp "$work/window.out" "$work/window.err" "$shots/" 2>/dev/null

echo "$failures failure(s)"
test "$failures" -eq 0
