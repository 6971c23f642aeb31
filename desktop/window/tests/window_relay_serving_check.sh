#!/usr/bin/env bash
# The "Run a relay for others" section of "/preferences" in alice's real window under Xvfb, in
# both skins, joined to the testbed: the framed explanations and "Status: not relaying." as the
# program reports it; switched on, the program applies it and the status says why it does not
# relay yet (no park reaches this device), with the device's Wi-Fi and power as its probe reads
# them; switched off again. Each step is photographed with the section in view.
# Usage: window_relay_serving_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@" none
need_tools Xvfb xdotool xwd convert dbus-run-session
start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
window_data=$alice_data
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"

# What this machine's probe answers, as the status line words it.
if awk 'NR > 1 && $2 == "00000000" { found = 1 } END { exit !found }' /proc/net/route 2>/dev/null; then
  waiting="not relaying — paused — other devices can't reach this one through your network."
else
  waiting="not relaying — paused — no network connection."
fi

# run_window <name> <skin>: one program run in that skin, "/preferences" reached from the
# sidebar: the section read, serving switched on, then off.
run_window() {
  local name=$1 skin=$2 home=$work/home-$1
  mkdir -p "$home"
  batch_as "$alice_data" "$alice" "save_preferences {\"userId\":\"$alice\",\"preferencesJson\":\"{\\\"skin\\\":\\\"$skin\\\"}\"}" >/dev/null
  { page_script_helpers; section_page_helpers; cat <<'JS'
const running = async () => JSON.parse((await call('get_relay_serving_status', {})).body);
const section = () => document.querySelector('[data-section="relay-serving"]');
const status = () => document.querySelector('[data-testid="relay-serving-status"]')?.textContent ?? '';
const reports = () => document.querySelector('[data-testid="relay-serving-reports"]')?.textContent ?? '';
const toggle = () => document.querySelector('[data-testid="relay-serving-switch"] input');
(async () => {
  await until('the window made tall', () => window.innerHeight > 700, 120);
  (await until('the Preferences page in the sidebar', () => document.querySelector('a[href="/preferences"]'), 120)).click();
  await until('the relay-serving section', () => section() && toggle(), 60);
  // "not relaying." shows before the program answers too; the device's report comes with the answer.
  await until("the program's status", () => reports().startsWith('This device reports: '), 30);
  const headings = [...section().querySelectorAll('[data-testid="relay-serving-frame"] h3')].map((h) => h.textContent).join(' | ');
  log('the frame holds ' + headings);
  await inView(toggle);
  log('before: ' + status() + ' / ' + reports() + ' / switch ' + (toggle().checked ? 'on' : 'off'));
  await heldInView(toggle, 'the first look photographed');
  toggle().click();
  await until('serving applied', () => toggle().checked && status() !== 'Status: not relaying.', 30);
  await inView(toggle);
  log('switched on: ' + status() + ' / ' + reports() + ' / the program runs ' + JSON.stringify((await running()).config));
  await heldInView(toggle, 'the switched-on look photographed');
  toggle().click();
  await until('serving off', () => !toggle().checked && status() === 'Status: not relaying.', 30);
  log('switched off: ' + status() + ' / the program is ' + (await running()).state);
})().catch((e) => log('stopped: ' + e.message));
JS
  } >"$work/$name.js"
  open_unlocked_window "$work/$name" / "$home" VENLOX_DEV_SCRIPT="$work/$name.js"
  place_window "$window_pid" 650 880 375 10
  if saw_step 180 "$name" 'before: '; then still_shot "$name-before"; else shot "$name-stuck"; fi
  check "$name: the framed explanations" \
    logged "$name" '\[check\] the frame holds What your device would do | What your device would see | What it costs you'
  check "$name: not relaying, switch off" logged "$name" '\[check\] before: Status: not relaying\. / This device reports: Wi-Fi [a-z]*, power [a-z]*\. / switch off'
  nudge "$window_pid"
  saw_step 90 "$name" 'switched on: ' && still_shot "$name-on"
  check "$name: switched on, the status says why it waits" logged "$name" "\\[check\\] switched on: Status: $waiting"
  check "$name: the device reports its Wi-Fi and power" \
    logged "$name" '\[check\] switched on: .* / This device reports: Wi-Fi yes, power yes\. /'
  check "$name: the program runs the choice" \
    logged "$name" '"enabled":true,"wifi_only":true,"power_only":true'
  nudge "$window_pid"
  step 60 "$name" 'switched off: Status: not relaying. / the program is off'
  cp "$work/$name.out" "$work/$name.err" "$shots/" 2>/dev/null
  end_window "$window_pid"
  window_pid=
}

run_window modern modern
run_window terminal terminal
echo "$failures failure(s)"
test "$failures" -eq 0
