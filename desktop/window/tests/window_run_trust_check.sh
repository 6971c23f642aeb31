#!/usr/bin/env bash
# The run command's trust in bob's real window under Xvfb: the stand-in log signs with keys made
# by scripts/run_log_keys.sh and read by the testbed through --tlog-keys (as scripts/run.sh starts
# it), the window pins that log, the testbed's content host and the install's release key, and
# scripts/run_release.sh records this build's own release. The Security page then shows the
# account key and "Verify this build" verified, the update page finds the program up to date,
# and once scripts/run_release.sh offers a newer signed release (the program built under the next
# version), the update page offers it, "Install update" replaces the installed file (the window
# runs, as the run command starts it, from a copy APPIMAGE names) and the window restarts into it,
# which shows the newer version. Screenshots of each step are kept.
# Usage: window_run_trust_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools Xvfb xdotool convert xwd dbus-run-session minisign strip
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
$(section_page_helpers)
const byId = (id) => document.querySelector('[data-testid="' + id + '"]');
const button = (t) => all('button').find((b) => b.textContent.trim() === t && !b.disabled);
(async () => {
  const running = JSON.parse((await call('plugin:app|version', {})).body);
  if (running === '$newer') {
    // The window the install restarted into: its update page names the version it runs.
    // The check types the PIN once the restarted window is shown, which may come late.
    (await until('the update entry in the sidebar', () => document.querySelector('a[href="/update"]'), 300)).click();
    const shown = await until('the running version', () => byId('update-version')?.textContent, 60);
    const now = await until('the check of the restarted window', () => byId('update-status') && !/Checking/.test(byId('update-status').textContent) && byId('update-status').textContent, 60);
    log('the restarted window shows "' + shown + '" and says "' + now + '"');
    log('the restarted window\'s status bar names ' + byId('status-version')?.textContent);
    return;
  }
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
  // The install ends in a restart, which ends this page too: the check reads its calls instead.
  byId('update-install').click();
})().catch((e) => log('stopped: ' + e.message));
JS

start_xvfb 1280x800
window_pid=
# The window runs from a copy of the program that APPIMAGE names, as the run command starts it
# (scripts/run_image.sh): the file an install replaces and a restart starts.
program=$venlox
installed=$work/install/venlox
mkdir -p "$(dirname "$installed")" && cp "$program" "$installed"
venlox=$installed
trap 'mkdir -p "$shots/logs"; cp "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
window_data=$bob_data open_unlocked_window "$work/bob" /security "$home" VENLOX_DEV_SCRIPT="$work/bob.js" \
  VENLOX_TEST_PROFILE="$work/test-profile.json" VENLOX_TRANSPARENCY_URL="$tlog_url" APPIMAGE="$installed"
window_id=$(visible_window_named Venlox) && DISPLAY=$display xdotool windowsize "$window_id" 760 780 windowmove "$window_id" 260 10
first_program=$(pgrep -P "$window_pid" -x venlox)
check "the first window's program is known ($first_program)" test -n "$first_program"
lines() { cat "$work/bob.out" "$work/bob.err" 2>/dev/null; }
# grep reads the growing logs itself (see page_said in window_session.sh).
said() { grep -aqF -- "[check] $1" "$work/bob.out" "$work/bob.err" 2>/dev/null; }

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
check "a newer release is offered" bash "$root/scripts/run_release.sh" offer "$program" "$work/testbed" "$keys"
nudge "$window_pid"
step 90 bob 'the update page then says'
check "the page offers it" said "the update page then says \"Update available: $newer\""
still_shot run-trust-update-available
# The PIN entries shown so far: the restarted window's is the next one, however soon it comes.
pin_asked=$(lines | grep -acF '[check] the PIN entry is empty and has the focus')
nudge "$window_pid"
installed_and_restarting() {
  lines | grep -aE '^\[bridge\] (install_verified_update|plugin:process\|restart) ' | tr '\n' ' ' |
    grep -qE '^\[bridge\] install_verified_update -> 200 \[bridge\] plugin:process\|restart -> 200'
}
check "the install passed the signature and log checks and relaunches" within 180 installed_and_restarting
lines | grep -aE '^\[bridge\] (install_verified_update|plugin:process\|restart) '
check "the installed file is the offered package" cmp -s "$installed" "$work/testbed/releases/venlox-$newer"
# The window it restarted into: not a child of the first window's session, found by its title
# and told from the first by its program (the display may give the new window the id the first
# one had); it asks for the PIN again. The new program unpacks its package first, which takes
# long on a loaded machine.
restarted=
restarted_window() {
  local found
  found=$(shown_window_named Venlox) && [ "$(DISPLAY=$display xdotool getwindowpid "$found" 2>/dev/null)" != "$first_program" ] &&
    restarted=$found
}
# show_restart_state: what the restart left, for a check that found no restarted window: the
# windows shown and whose program each is, the programs running, and the window's output since
# the restart was asked for.
show_restart_state() {
  local id
  echo "--- the windows shown now (id, program, title):"
  for id in $(DISPLAY=$display xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "  | $id $(DISPLAY=$display xdotool getwindowpid "$id" 2>/dev/null) $(DISPLAY=$display xdotool getwindowname "$id" 2>/dev/null)"
  done
  echo "--- the programs running (the first was $first_program):"
  pgrep -a -x venlox | sed 's/^/  | /'
  echo "--- the window's output since the restart was asked for:"
  sed -n '/plugin:process|restart/,$p' "$work/bob.err" | grep -v '^\[bridge\] asset ' | tail -n 40 | sed 's/^/  | /'
}
check "the restarted window is shown" within 180 restarted_window
check "it asks for the PIN" within 120 pin_entry_ready "$work/bob" $((pin_asked + 1))
# Found again as it was found: a search while the display's windows change can come back empty
# (then the keys went to no window at all) or name the first window, not yet gone.
restarted=
check "the restarted window is still the one shown" within 30 restarted_window
[ -n "$restarted" ] || show_restart_state
[ -n "$restarted" ] && DISPLAY=$display xdotool windowsize "$restarted" 760 780 windowmove "$restarted" 260 10
# The PIN typed as open_unlocked_window types it; a key sent while the window takes the focus can
# be lost, so the boxes are cleared first and the PIN typed again while the window stays locked.
unlocked_again() { [ "$(grep -c '\[bridge\] unlock -> 200' "$work/bob.err")" -ge 2 ]; }
for _ in 1 2 3; do
  [ -n "$restarted" ] || break
  DISPLAY=$display xdotool windowfocus --sync "$restarted" key --delay 120 BackSpace BackSpace BackSpace BackSpace \
    type --delay 120 1234
  within 20 unlocked_again && break
done
check "it unlocks" unlocked_again
step 120 bob 'the restarted window shows'
lines | grep -aho '\[check\] the restarted window shows.*' | head -1
check "the restarted window runs the newer version and finds it up to date" \
  said "the restarted window shows \"You're running Venlox $newer.\" and says \"Venlox is up to date.\""
check "its status bar names the newer version too" said "the restarted window's status bar names v$newer"
within 5 still_window "$restarted"
shot run-trust-restarted
echo "$failures failure(s)"
test "$failures" -eq 0
