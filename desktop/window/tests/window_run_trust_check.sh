#!/usr/bin/env bash
# The run command's trust in bob's real window under Xvfb: the stand-in log signs with keys made
# by scripts/run_log_keys.sh and read by the testbed through --tlog-keys (as scripts/run.sh starts
# it), the window pins that log, the testbed's content host and the install's release key, and
# scripts/run_release.sh records this build's own release. The Security page then shows the
# account key and "Verify this build" verified, the update page finds the program up to date,
# and once scripts/run_release.sh offers a newer signed release, the update page offers it and
# its install gets past the signature and log checks to the step a tree build cannot take.
# Screenshots of each step are kept.
# Usage: window_run_trust_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools Xvfb xdotool convert xwd dbus-run-session minisign objcopy
mkdir -p "$shots"

# This install's keys, and the testbed signing its log with them, as the run command starts it.
keys=$work/log-keys
release_key=$(bash "$root/scripts/run_log_keys.sh" "$keys")
# Its start-up line in its folder, where the run command keeps it.
ports=$work/testbed/ports.json
mkdir -p "$work/testbed"
"$testbed" --state-dir "$work/testbed" --port-file "$ports" --tlog-publish-every 60 --tlog-keys "$keys" \
  >"$work/testbed.out" 2>>"$work/testbed.err" &
testbed_pid=$!
within 10 test -s "$ports" || { echo "the testbed did not start"; cat "$work/testbed.err"; exit 1; }
https_port=$(jq -r .https_port "$ports")
http_port=$(jq -r .http_port "$ports")
join_link=$(jq -r .join_link "$ports")
start_sfu
check "the stand-in log's seeds are the install's (none made in the testbed's folder)" \
  bash -c "! ls '$work/testbed/tlog/'*.seed 2>/dev/null"
control /_test/tlog/keys >"$work/log-keys.json"
check "the log signs with the root key of the install's seed" \
  test "$(jq -r .root_key "$work/log-keys.json")" = "$(jq -r .tlog_root_key "$ports")"

bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
# Bob's account key in a published head, as the run's testbed publishes every minute.
control /_test/tlog/publish -H 'content-type: application/json' --data-binary '{}' >/dev/null
# What run.sh pins in its build's cache strings, given to this test build as its profile.
jq --arg origin "https://127.0.0.1:$https_port" --arg ca "$work/testbed/cert.pem" --arg key "$release_key" \
  '{tlog_root_key, tlog_log_key, content_origin: $origin, content_ca: $ca, updater_pubkey: $key}' "$ports" \
  >"$work/test-profile.json"
tlog_url=$(jq -r .tlog_url "$ports")
check "the build's own release is recorded" bash "$root/scripts/run_release.sh" record "$venlox" "$work/testbed" "$keys"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(dirname "$(dirname "$venlox")")/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))

home=$work/home-bob
mkdir -p "$work/run" "$home" && chmod 700 "$work/run"
cat >"$work/bob.js" <<JS
$(page_script_helpers)
const byId = (id) => document.querySelector('[data-testid="' + id + '"]');
const button = (t) => all('button').find((b) => b.textContent.trim() === t && !b.disabled);
(async () => {
  // After the unlock the window shows Home; the sidebar's entry leads to the Security page.
  (await until('the Security entry in the sidebar', () => document.querySelector('a[href="/security"]'), 120)).click();
  const key = await until('the account key verdict', () => /verified|failed|unavailable|pending/i.test(byId('account-key-status')?.textContent || '') && byId('account-key-status').textContent, 90);
  (await until('the build check button', () => button('Verify this build'), 60)).click();
  const build = await until('the build verdict', () => byId('build-status'), 90);
  log('the Security page shows the account key "' + key + '" and the build "' + build.dataset.status + '": "' + build.textContent.trim() + '"');
  byId('build-status').scrollIntoView({ block: 'center' });
  await heldUntilChecked('the Security page was photographed');
  (await until('the update entry in the sidebar', () => document.querySelector('a[href="/update"]'), 60)).click();
  await until('the update page', () => byId('update-page'), 60);
  const first = await until('the check on the update page', () => byId('update-status') && !/Checking/.test(byId('update-status').textContent) && byId('update-status').textContent, 60);
  log('the update page says "' + first + '"');
  await heldUntilChecked('the newer release is offered');
  byId('update-check').click();
  const found = await until('the offered update', () => /Update available/.test(byId('update-status')?.textContent || '') && byId('update-status').textContent, 60);
  log('the update page then says "' + found + '"');
  await heldUntilChecked('the offer was photographed');
  byId('update-install').click();
  const outcome = await until('the install outcome', () => {
    const t = byId('update-screen')?.textContent || '';
    return /AppImage|failed|not installed|Relaunching/.test(t) && t.trim();
  }, 120);
  log('the install ends with "' + outcome + '"');
})().catch((e) => log('stopped: ' + e.message));
JS

start_xvfb 1280x800
window_pid=
trap 'mkdir -p "$shots/logs"; cp "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
window_data=$bob_data open_unlocked_window "$work/bob" /security "$home" VENLOX_DEV_SCRIPT="$work/bob.js" \
  VENLOX_TEST_PROFILE="$work/test-profile.json" VENLOX_TRANSPARENCY_URL="$tlog_url"
window_id=$(visible_window_named Venlox) && DISPLAY=$display xdotool windowsize "$window_id" 760 780 windowmove "$window_id" 260 10
lines() { cat "$work/bob.out" "$work/bob.err" 2>/dev/null; }
said() { lines | grep -aqF -- "[check] $1"; }

step 180 bob 'the Security page shows'
lines | grep -aho '\[check\] the Security page shows.*' | head -1
check "the account key and the build are verified" \
  said 'the Security page shows the account key "Key publicly verified" and the build "verified": "Build publicly verified"'
still_shot run-trust-security-verified
nudge "$window_pid"
step 90 bob 'the update page says'
lines | grep -aho '\[check\] the update page says.*' | head -1
check "the update check finds the program up to date" said 'the update page says "Venlox is up to date."'
still_shot run-trust-up-to-date
check "a newer release is offered" bash "$root/scripts/run_release.sh" offer "$venlox" "$work/testbed" "$keys"
nudge "$window_pid"
step 90 bob 'the update page then says'
check "the page offers it" said "the update page then says \"Update available: $newer\""
still_shot run-trust-update-available
nudge "$window_pid"
step 180 bob 'the install ends with'
lines | grep -aho '\[check\] the install ends with.*' | head -1
check "the install passed the signature and log checks and stops only where a tree build cannot replace itself" \
  bash -c "cat '$work/bob.out' '$work/bob.err' | grep -aF '[check] the install ends with' | grep -q 'not installed from an AppImage'"
still_shot run-trust-install
echo "$failures failure(s)"
test "$failures" -eq 0
