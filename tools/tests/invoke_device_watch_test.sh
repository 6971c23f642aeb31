#!/usr/bin/env bash
# venlox-invoke --batch subscribed to the voice events while a private PulseAudio server's devices
# come and go: the runner's own watch connection shows on the server under its name, a plugged
# sink and a new default each tell the interface once, a volume change tells it nothing, and a
# killed server ends the watch with one log line.
# Usage: invoke_device_watch_test.sh <venlox-invoke>
set -uo pipefail
invoke=$1
command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed"; exit 77; }
work=$(mktemp -d)
server_pid=
source "$(dirname "$0")/stop_jobs.sh"
cleanup() {
  signal_jobs KILL "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/private_pulse_env.sh"

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

start_private_pulse vtest_out

changed='{"event":{"type":"audio_devices_changed"}}'
told() { grep -cxF "$changed" "$work/out"; }
told_at_least() { [ "$(told)" -ge "$1" ]; }
watching() { find "$VENLOX_DATA_DIR" -name venlox.log -exec grep -qs 'watching the audio server for device changes' {} + 2>/dev/null; }
source "$(dirname "$0")/within.sh"
{
  echo 'subscribe_voice_events {"onEvent":1}'
  within 30 watching
  pactl list clients >"$work/clients"
  pactl load-module module-null-sink sink_name=usb >"$work/usb_module"
  within 30 told_at_least 1
  # Anything else the plug made would have arrived by now.
  sleep 0.5
  cp "$work/out" "$work/out.plug"
  pactl set-sink-volume vtest_out 40%
  sleep 1
  cp "$work/out" "$work/out.volume"
  pactl set-default-sink usb
  within 30 told_at_least 2
  sleep 0.5
  cp "$work/out" "$work/out.default"
  kill -9 "$server_pid"
  within 30 told_at_least 3
  echo 'wait 0.1'
} | "$invoke" --batch >"$work/out" 2>"$work/err"
server_pid=

check "the subscription answers null" grep -qxF '{"ok":null}' "$work/out"
check "the watch's connection is named on the server" grep -q 'application.name = "venlox-device-watch"' "$work/clients"
check "a plugged sink tells the interface once ($(grep -cxF "$changed" "$work/out.plug"))" \
  test "$(grep -cxF "$changed" "$work/out.plug")" -eq 1
check "a volume change tells it nothing" test "$(grep -cxF "$changed" "$work/out.volume")" -eq 1
check "a new default tells it once more" test "$(grep -cxF "$changed" "$work/out.default")" -eq 2
check "the killed server tells it once more" test "$(told)" -eq 3
log=$(find "$VENLOX_DATA_DIR" -name venlox.log | head -1)
check "the watch said it watches, once" test "$(grep -c '\[voice\] watching the audio server for device changes' "$log")" -eq 1
check "the watch ended once, with the reason" test "$(grep -c '\[voice\] audio-server watch ended: ' "$log")" -eq 1
grep -h '\[voice\]' "$log" | sed 's/^/  log: /'
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
