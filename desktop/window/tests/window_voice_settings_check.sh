#!/usr/bin/env bash
# The voice settings page in the real window: bob's window under Xvfb on a private sound server
# with two microphones (440 Hz and 880 Hz) and a speaker sink, opened on "/voice-settings". The
# page lists the server's devices, its meter moves during the mic test, "Play sweep" plays on
# the sink and returns to idle, and an audio processing switch is saved. Screenshots of each
# step go to the shots folder. Run by hand.
# Usage: window_voice_settings_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/voice_pulse.sh"

start_with_bob_in_alice_group
start_pulse bob 440 880
export PULSE_SERVER=unix:$work/pulse-bob/native
start_xvfb
trap 'kill $window_pid $xvfb_pid 2>/dev/null; stop_pulses; stop_testbed; rm -rf "$work"' EXIT
shot() { xwd -root -silent -display "$display" -out "$work/$1.xwd" && convert "$work/$1.xwd" "$shots/$1.png"; }
click_at() { DISPLAY=$display xdotool mousemove "$1" "$2" click 1; }

mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
open_unlocked_window "$work/window" "/voice-settings" "$work/home"
sleep 2
# The members panel closes (more room for the page) and the quick switcher opens the page.
DISPLAY=$display xdotool key ctrl+shift+b
sleep 1
DISPLAY=$display xdotool key ctrl+k
sleep 1
DISPLAY=$display xdotool type --delay 80 'Voice & video'
sleep 1
DISPLAY=$display xdotool key Return
check "the page lists the devices" wait_for_line 30 '\[bridge\] list_audio_devices -> 200' "$work/window.err"
check "the page subscribes to the test events" wait_for_line 30 '\[bridge\] subscribe_voice_test_events -> 200' "$work/window.err"
sleep 3
shot voice-settings-open
# Held open for driving it by hand (HOLD_SECONDS): the display is written to $HOLD_FILE.
if [ -n "${HOLD_SECONDS:-}" ]; then echo "$display" >"$HOLD_FILE"; sleep "$HOLD_SECONDS"; fi

# Points on the window as it opens on the 1280x800 screen, after four wheel steps down the page
# (the test section) and five more (audio processing); see the screenshots.
scroll_page() { local n; DISPLAY=$display xdotool mousemove 760 480; for n in $(seq 1 "$1"); do DISPLAY=$display xdotool click 5; sleep 0.2; done; sleep 1; }
scroll_page 4
click_at 648 441
check "the mic test starts" wait_for_line 20 '\[bridge\] start_mic_test -> 200' "$work/window.err"
sleep 2.5
shot voice-settings-mic-test
# The tone at a fifth of its level: the meter follows.
env PULSE_SERVER="$PULSE_SERVER" pactl set-sink-volume tone 0.2
sleep 1.5
shot voice-settings-mic-test-quieter
env PULSE_SERVER="$PULSE_SERVER" pactl set-sink-volume tone 1.0
click_at 648 441
check "the mic test stops" wait_for_line 20 '\[bridge\] stop_mic_test -> 200' "$work/window.err"

parec --device=spk.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=10 >"$work/sweep.raw" &
recorder=$!
# The recorder takes a moment to connect.
sleep 1.5
click_at 641 602
check "the sweep is asked for" wait_for_line 20 '\[bridge\] play_test_tone -> 200' "$work/window.err"
sleep 0.5
shot voice-settings-sweep-playing
sleep 3.5
kill "$recorder"; wait "$recorder" 2>/dev/null
shot voice-settings-sweep-done
sound_ms=$(python3 - "$work/sweep.raw" <<'PY'
import array, sys
d = array.array('h'); raw = open(sys.argv[1], 'rb').read(); d.frombytes(raw[: len(raw) // 2 * 2])
loud = [i for i in range(len(d)) if abs(d[i]) > 300]
print((loud[-1] - loud[0]) * 1000 // 48000 if loud else 0)
PY
)
check "the sink played about 1.5 s of sweep (got $sound_ms ms)" test "$sound_ms" -ge 1300 -a "$sound_ms" -le 1600

scroll_page 5
# "Auto Volume Leveling"
click_at 604 545
check "the audio processing switch is saved" wait_for_line 20 '\[bridge\] save_preferences -> 200' "$work/window.err"
sleep 1
shot voice-settings-switch-saved
grep -E '\[bridge\] (list_audio_devices|start_mic_test|stop_mic_test|play_test_tone|set_voice_audio_processing|save_preferences)' "$work/window.err" | head -10

echo "$failures failure(s)"
test "$failures" -eq 0
