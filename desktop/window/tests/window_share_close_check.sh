#!/usr/bin/env bash
# Closing the real window while sharing the screen: bob's window under Xvfb joins a voice call
# and starts a share of that screen through the capture helper (a page script asks for both,
# as the voice page will); the window's own close button then ends the helper before the
# program exits. Run by hand.
# Usage: window_share_close_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <venlox-capture-linux>
set -uo pipefail
capture=$5
source "$(dirname "$0")/window_check_start.sh" "$@"

start_voice_world

start_pulse bob 440
export PULSE_SERVER=unix:$work/pulse-bob/native
start_xvfb
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
# Once the window is unlocked (the join answers), the script joins the call and starts a share;
# each answer goes to the page's console, which the shell copies to its log.
cat >"$work/dev.js" <<JS
(async () => {
  const call = async (cmd, args) => {
    const r = await fetch('ipc://localhost/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
    console.log('[check] ' + cmd + ' ' + r.status + ' ' + (await r.text()));
    return r.ok;
  };
  const join = { channelId: '$voice', userId: '$bob', displayName: 'bob', audioProcessing: $apm_off, groupId: '$group' };
  for (let i = 0; i < 90; i++) {
    if (await call('join_voice_channel', join)) break;
    await new Promise((done) => setTimeout(done, 1000));
  }
  await call('start_screen_share', {});
})();
JS
open_unlocked_window "$work/window" "/" "$work/home" VENLOX_DEV_SCRIPT="$work/dev.js" VENLOX_CAPTURE_BIN="$capture"
check "the call is joined" wait_for_line 90 '\[check\] join_voice_channel 200' "$work/window.err"
check "the share starts" wait_for_line 60 '\[check\] start_screen_share 200' "$work/window.err"
program=$(pgrep -P "$window_pid" -x venlox)
helper=$(pgrep -P "$program" -f "$capture" | head -1)
check "the program runs its capture helper (program $program, helper $helper)" test -n "$helper"

# Who ends first: the helper must be gone (reaped) while the program still runs. The whole
# close takes some tens of milliseconds, so the watch runs from before the click, and waits on
# a pipe that never speaks rather than starting a `sleep` each turn.
watch_order() {
  local never
  exec {never}<> <(:)
  : >"$work/watching"
  for _ in $(seq 1 20000); do
    if [ ! -e "/proc/$helper" ]; then
      [ -e "/proc/$program" ] && echo yes || echo no
      return
    fi
    read -r -t 0.001 -u "$never"
  done
  echo "no: the helper still runs"
}
watch_order >"$work/order" &
watcher=$!
# The click comes once the watch runs and the window stands still where it opened.
within 10 test -e "$work/watching" || echo "the watch did not start"
window_id=$(shown_window_of "$window_pid")
within 10 still_window "$window_id" || echo "the window did not stand still"
# The title bar's close button, at the top right of the window as it opens (650x480, centred).
DISPLAY=$display xdotool mousemove 941 177 click 1
wait "$watcher"
helper_gone_first=$(cat "$work/order")
check "the helper ends before the program" test "$helper_gone_first" = yes
check "the program exits" wait_for_line 20 '\[window\] capture stopped before closing' "$work/window.err"
for _ in $(seq 1 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
check "and the program is gone" test ! -e "/proc/$program"
grep -E '\[screenshare\]|\[window\]' "$work/window.err" | head -12

echo "$failures failure(s)"
test "$failures" -eq 0
