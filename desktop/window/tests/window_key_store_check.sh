#!/usr/bin/env bash
# The key store named in the real window under Xvfb. bob signs in and sets his PIN against a
# desktop keyring that answers reads but refuses every write (a private D-Bus session whose
# gnome-keyring daemon has no login keyring and no display to ask for one), so his keys go to
# the key file. His window then tells him so once, with what it means, and the Security page
# names the key file beside the PIN; dismissed, the notice is gone, and the next start shows
# only the named store. Screenshots go to <shots dir>.
# Usage: window_key_store_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session gnome-keyring-daemon gdbus
start_testbed
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" "$work/keyring-home" && chmod 700 "$work/run"

# The runner inside the refusing keyring's session, with a home of its own so that no real
# keyring is touched; the session, and the daemon with it, ends with each run.
real_invoke=$invoke
invoke=$work/invoke-on-refusing-keyring
cat >"$invoke" <<SH
#!/bin/sh
HOME='$work/keyring-home' exec dbus-run-session -- sh -c '
  gnome-keyring-daemon --start --components=secrets >/dev/null || exit 1
  gdbus wait --session --timeout 30 org.freedesktop.secrets || exit 1
  exec "\$0" "\$@"' '$real_invoke' "\$@"
SH
chmod +x "$invoke"
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
invoke=$real_invoke
server=$(server_dir "$bob_data")
check "bob is enrolled ($bob)" test -n "$bob" -a "$bob" != null
check "the refused write sent his keys to the key file" test "$(cat "$server/keystore-backend" 2>/dev/null)" = file
check "the key file holds them" test -s "$server/keystore.pks"
check "the move waits to be told ($(cat "$server/keystore-fallback" 2>/dev/null))" test -s "$server/keystore-fallback"

notice_script() {
  page_script_helpers
  section_page_helpers
  cat <<'JS'
const notice = () => document.querySelector('[data-testid="keystore-fallback"]');
const storeLine = () => document.querySelector('[data-testid="key-store-line"]');
const flat = (el) => el.innerText.replace(/\s+/g, ' ').trim();
JS
}

# First start: the notice, the Security page's line, the dismissal.
{ notice_script; cat <<'JS'
(async () => {
  const shown = await until('the notice of the move', notice, 120);
  log('notice: ' + flat(shown));
  await heldUntilChecked('the photograph of the notice');
  document.querySelector('a[href="/security"]').click();
  const line = await until('the store named beside the PIN', storeLine);
  await inView(() => storeLine());
  log('named: ' + line.dataset.store + ': ' + flat(line));
  await heldInView(() => storeLine(), 'the photograph of the named store');
  all('button').find((b) => b.textContent.trim() === 'Got it').click();
  await until('the notice gone', () => !notice());
  log('the notice is dismissed');
})();
JS
} >"$work/first.js"
open_unlocked_window "$work/first" / "$work/home" VENLOX_DEV_SCRIPT="$work/first.js"
step 60 first 'notice: This device.s keys are in the key file'
check "the notice says what the key file means" \
  logged first "notice: .*The desktop keyring refused to store this device's keys.*try every PIN offline in minutes"
check "the notice gives the keyring's own words ($(cat "$server/keystore-fallback" 2>/dev/null))" \
  logged first "The keyring answered: $(head -c 40 "$server/keystore-fallback" 2>/dev/null)"
still_shot key-store-1-notice
nudge "$window_pid"
step 30 first "named: file: This device's keys are in the key file in Venlox's data folder"
still_shot key-store-2-security-names-file
nudge "$window_pid"
step 20 first 'the notice is dismissed'
check "the program forgot the notice" within 10 test ! -e "$server/keystore-fallback"
still_shot key-store-3-dismissed
cp "$work/first.out" "$work/first.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=

# Second start: the store is still named; the notice is not shown again.
{ notice_script; cat <<'JS'
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  document.querySelector('a[href="/security"]').click();
  const line = await until('the store named beside the PIN', storeLine);
  await inView(() => storeLine());
  log('named: ' + line.dataset.store);
  log(notice() ? 'the notice is shown again' : 'no notice on the next start');
})();
JS
} >"$work/second.js"
open_unlocked_window "$work/second" / "$work/home" VENLOX_DEV_SCRIPT="$work/second.js"
step 60 second 'named: file'
check "the next start asked where the keys are" grep -q '\[bridge\] get_keystore_backend -> 200' "$work/second.err"
step 10 second 'no notice on the next start'
still_shot key-store-4-next-start
cp "$work/second.out" "$work/second.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
