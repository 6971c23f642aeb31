#!/usr/bin/env bash
# The update page in bob's real window under Xvfb, with the testbed's content host and stand-in
# log and keys made by the reference minisign tool: before any release is published the page
# shows the version and a check that found nothing; once a signed 99.0.0 is published (and its
# bytes listed in the binaries log) the check shows "Update available: 99.0.0" and the section
# "What's new in 99.0.0" renders the notes' heading and list; "Install update" leads to the
# update screen, whose percentage reaches 100 before it installs and relaunches, and the file
# APPIMAGE names then holds the package. Screenshots of each step are kept.
# Usage: window_update_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools Xvfb xdotool convert xwd dbus-run-session minisign
mkdir -p "$shots"

start_testbed
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
origin="https://127.0.0.1:$https_port"
minisign -G -W -p "$work/update.pub" -s "$work/update.sec" >/dev/null 2>&1 </dev/null
jq --arg origin "$origin" --arg ca "$work/testbed/cert.pem" --arg key "$(base64 -w0 "$work/update.pub")" \
  '{tlog_root_key, tlog_log_key, content_origin: $origin, content_ca: $ca, updater_pubkey: $key}' "$work/ports.json" \
  >"$work/test-profile.json"
tlog_url=$(jq -r .tlog_url "$work/ports.json")
mkdir -p "$work/app"
appimage=$work/app/Venlox.AppImage
printf 'the program as installed\n' >"$appimage"
chmod 0755 "$appimage"
control /_test/tlog/publish -H 'content-type: application/json' --data-binary '{}' >/dev/null

store_release() {  # store_release <name> <file>
  python3 -c 'import base64, json, sys; print(json.dumps({"name": sys.argv[1], "body_base64": base64.b64encode(open(sys.argv[2], "rb").read()).decode()}))' \
    "$1" "$2" >"$work/release-body.json"
  control /_test/releases -H 'content-type: application/json' --data-binary "@$work/release-body.json" >/dev/null
}
# The signed package, the binaries log's record of its bytes and its release document.
publish_release() {
  local package=$work/p99.AppImage digest
  head -c 2000000 /dev/urandom >"$package"
  minisign -S -s "$work/update.sec" -m "$package" -x "$package.minisig" -t "version:99.0.0" >/dev/null 2>&1 </dev/null
  store_release Venlox-99.0.0.AppImage "$package"
  digest=$(sha256sum "$package" | cut -d' ' -f1)
  local record
  record=$(jq -cn --arg d "$digest" '{release_tag: "v99.0.0", commit: "", platform: "linux", arch: "x86_64",
    bundle: "appimage", artifact_name: "Venlox.AppImage", layer: "payload", payload_sha256: $d, artifact_sha256: $d,
    toolchain: {rustc: "", node: "", pnpm: "", runner_image: "", source_date_epoch: 0}, provenance_uri: ""}')
  control /_test/tlog/append -H 'content-type: application/json' \
    --data-binary "$(jq -cn --arg data "$record" '{tree: "binaries", tenant: "binaries", data: $data}')" >/dev/null
  control /_test/tlog/publish -H 'content-type: application/json' --data-binary '{}' >/dev/null
  jq -n --arg url "$origin/releases/Venlox-99.0.0.AppImage" --arg sig "$(base64 -w0 "$package.minisig")" \
    '{version: "99.0.0", notes: "## Faster and safer\n\nThis release brings:\n\n- **Verified** updates\n- A quicker start\n- Notes with `code` and [a link](https://example.org/notes)",
      platforms: {"linux-x86_64-appimage": {url: $url, signature: $sig}}}' >"$work/update.json"
  store_release update-appimage.json "$work/update.json"
}

home=$work/home-bob
mkdir -p "$work/run" "$home" && chmod 700 "$work/run"
cat >"$work/bob.js" <<JS
$(page_script_helpers)
const byId = (id) => document.querySelector('[data-testid="' + id + '"]');
(async () => {
  // After the unlock the window shows Home; the sidebar's entry leads to the page.
  (await until('the update entry in the sidebar', () => document.querySelector('a[href="/update"]'), 120)).click();
  await until('the update page', () => byId('update-page'), 60);
  const version = await until('the running version', () => byId('update-version')?.textContent, 60);
  const first = await until('the first check', () => byId('update-status') && !/Checking/.test(byId('update-status').textContent) && byId('update-status').textContent, 60);
  log('the page shows "' + version + '" and its check says "' + first + '"');
  await heldUntilChecked('the release is published');
  byId('update-check').click();
  const found = await until('the offered update', () => /Update available/.test(byId('update-status')?.textContent || '') && byId('update-status').textContent, 60);
  const notes = await until('the notes', () => byId('update-notes'), 60);
  const heading = notes.querySelector('h2').textContent;
  const inner = notes.querySelector('[data-testid="release-notes"]');
  const items = [...inner.querySelectorAll('li')].map((li) => li.textContent);
  log('the page shows "' + found + '", the section "' + heading + '" with the heading "' + inner.querySelector('h3')?.textContent +
      '", the list ' + JSON.stringify(items) + ', bold "' + inner.querySelector('strong')?.textContent + '" and no link: ' + inner.querySelectorAll('a').length);
  await heldUntilChecked('the page was photographed');
  const percents = [];
  let after = '';
  new MutationObserver(() => {
    const screen = byId('update-screen');
    if (!screen) return;
    // The percentages the screen showed, and the one it holds when it installs (several chunks
    // may land in one drawing of the page).
    const m = /(\d+)%/.exec(screen.textContent);
    if (m && percents[percents.length - 1] !== Number(m[1])) percents.push(Number(m[1]));
    // Said at once: the relaunch may end this page before a poll could see it.
    if (!after && /Installing update|Relaunching/.test(screen.textContent)) {
      after = screen.textContent.trim();
      log('the download showed ' + JSON.stringify(percents) + ' and stood at ' + screen.dataset.percent + '% when it went on to "' + after + '"');
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  byId('update-install').click();
  await until('the update screen', () => byId('update-screen'), 60);
  log('the update screen is shown');
  await until('the download line', () => /Downloading/.test(byId('update-screen')?.textContent || ''), 60);
  log('the update screen shows the download');
})().catch((e) => log('stopped: ' + e.message));
JS

start_xvfb 1280x800
window_pid=
trap 'mkdir -p "$shots/logs"; cp "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
# The PIN entry is shown once the start-up's own update check has answered (this profile, given
# after the shared one, names the release's key).
window_data=$bob_data open_unlocked_window "$work/bob" /update "$home" VENLOX_DEV_SCRIPT="$work/bob.js" \
  VENLOX_TEST_PROFILE="$work/test-profile.json" VENLOX_TRANSPARENCY_URL="$tlog_url" APPIMAGE="$appimage"
check "the start-up check for updates answered" wait_for_line 90 '\[bridge\] check_for_update -> ' "$work/bob.err"
# Room for the notes in the photographs.
window_id=$(visible_window_named Venlox) && DISPLAY=$display xdotool windowsize "$window_id" 760 780 windowmove "$window_id" 260 10
lines() { cat "$work/bob.out" "$work/bob.err" 2>/dev/null; }

step 150 bob 'the page shows "You'"'"'re running Venlox ' update-page-before
lines | grep -aho '\[check\] the page shows "You.*' | head -1
check "before any release the check found nothing to offer" \
  bash -c "cat '$work/bob.out' '$work/bob.err' | grep -aq 'its check says \"Could not check for updates: no release document could be read'"
publish_release
nudge "$window_pid"
step 60 bob 'the page shows "Update available: 99.0.0", the section "What'"'"'s new in 99.0.0"'
# The photograph once the page has stopped changing.
check "the page holds still" within 10 still_window "$window_id"
shot update-page-available
lines | grep -aho '\[check\] the page shows "Update available.*' | head -1
check "the notes render their heading and list, links as text" \
  bash -c "cat '$work/bob.out' '$work/bob.err' | grep -aqF 'with the heading \"Faster and safer\", the list [\"Verified updates\",\"A quicker start\",\"Notes with code and a link (https://example.org/notes)\"], bold \"Verified\" and no link: 0'"
# The package is answered after a pause, so the update screen holds still for its photograph.
control /_test/delay -H 'content-type: application/json' \
  --data-binary '{"path":"/releases/Venlox-99.0.0.AppImage","ms":4000}' >/dev/null
nudge "$window_pid"
step 60 bob 'the update screen is shown'
step 30 bob 'the update screen shows the download' update-screen-downloading
# Once the screen's own check has asked for the package, the release document offers nothing
# more: the relaunched program (this same build, not the package) starts as usual instead of
# updating again.
package_asked() { control '/_test/requests?since=0' | jq -e '[.[] | select(.path == "/releases/Venlox-99.0.0.AppImage")] | length > 0' >/dev/null; }
check "the update screen asked for the package" within 60 package_asked
jq -n '{version: "0.0.1", url: "https://127.0.0.1/none", signature: "x"}' \
  >"$work/nothing-newer.json"
store_release update-appimage.json "$work/nothing-newer.json"
step 120 bob 'the download showed'
lines | grep -aho '\[check\] the download showed.*' | head -1
# The download ends at 100 before the screen goes on: the last percentage drawn is 100, or the
# screen holds 100 as it goes on. On a busy page several drawings fall in one batch of changes:
# the install's with the relaunch's, or the whole download with the install's.
check "the percentage reached 100 before the install" \
  bash -c "cat '$work/bob.out' '$work/bob.err' | grep -aEq '\[check\] the download showed \[(([0-9]+,)*100\] and stood at [^ ]*|[0-9,]*\] and stood at 100)% when it went on to \"Software update (Installing update|Relaunching)'"
check "the AppImage now holds the package" within 60 cmp -s "$appimage" "$work/p99.AppImage"
echo "$failures failure(s)"
test "$failures" -eq 0
