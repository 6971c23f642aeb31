#!/usr/bin/env bash
# alice's Security page in her real window under Xvfb while her second device asks for her
# message history: the request's row ends in "View", which sits at the row's far end on the line
# of the row's text, its edge on the line of the "Revoke" of her other device's row below: in
# Arabic (right to left, modern skin), in Arabic in the terminal skin, and in English in the
# terminal skin. Screenshots of the three.
# Usage: window_security_rows_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq
start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
a_device=$(batch_as "$alice_data" "$alice" 'get_device_id {}' | jq -r .ok)
# Her second device, enrolled by her first, asks the first for her history.
enrol_further_device alice@example.test "$work/alice-b" "$alice_data" "$alice"
check "the second device is enrolled (${enrolled:0:120})" grep -q '"ok"' <<<"$enrolled"
reply=$(say "request_history_transfer {\"sourceDeviceId\":\"$a_device\",\"via\":\"sibling\"}")
check "it asks the first device for the history (${reply:0:160})" test "$(jq -r .ok.state <<<"$reply")" = awaiting_approval
close_batch
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" && chmod 700 "$work/run"
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }

{ page_script_helpers
  section_page_helpers
  cat <<'JS'
const openLink = async (what, href) => (await until(what, () => document.querySelector(`a[href="${href}"]`), 60)).click();
async function chooseLanguage(name, code) {
  await openLink('the Preferences entry', '/preferences');
  await openLink('the Language entry', '/preferences/language');
  (await until('the entry ' + name, () => all('[role="menuitem"]').find((i) => i.querySelector('.kb-menu-label')?.textContent.trim() === name), 30)).click();
  await until(name + ' made current', () => document.documentElement.lang === code, 30);
}
// Where "View" sits: how far its far edge is from its row's and from the "Revoke" of the device
// row (the far side is the left in a right-to-left page), and how far its middle is from the
// middle of the row's text.
async function measureView(what) {
  await openLink('the Security entry', '/security');
  const row = await until('the request row', () => document.querySelector('[data-testid="history-request-row"]'), 60);
  const revoke = await until('the other device\'s Revoke', () => document.querySelector('.device-row:not([data-current]) button'), 60);
  await inView(() => row);
  const rtl = getComputedStyle(row).direction === 'rtl';
  const far = (r) => (rtl ? -r.left : r.right);
  const view = row.querySelector('button').getBoundingClientRect();
  const words = row.querySelector('span').getBoundingClientRect();
  const middle = (r) => r.top + r.height / 2;
  log(`${what}: "${row.querySelector('button').textContent}" is ${Math.round(Math.abs(far(view) - far(row.getBoundingClientRect())))} px from its row's end, ` +
    `${Math.round(Math.abs(far(view) - far(revoke.getBoundingClientRect())))} px from Revoke's and ${Math.round(Math.abs(middle(view) - middle(words)))} px off its text's line`);
  await heldInView(() => row, what + ' photographed');
}
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  // The window first puts the waiting request in front of her, once; she goes on from there.
  await until('the request\'s page', () => document.querySelector('[data-testid="history-approval-page"]'), 60);
  log('the window shows the request first');
  await chooseLanguage('العربية', 'ar');
  await measureView('in Arabic');
  await openLink('the Preferences entry', '/preferences');
  const terminal = await until('the terminal look', () => all('input[name="skin"]')[1], 30);
  terminal.click();
  await until('the terminal skin', () => document.documentElement.dataset.skin === 'terminal', 30);
  await measureView('in Arabic in the terminal skin');
  await chooseLanguage('English', 'en');
  await measureView('in the terminal skin');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
place_window "$window_pid" 1300 860 50 20
# placed <line>: "View" ends its row and lines up with Revoke (2 px at most) on its text's line.
placed() { grep -Eq 'is [0-2] px from its row.s end, [0-2] px from Revoke.s and [0-3] px off' <<<"$1"; }
for what in 'in Arabic' 'in Arabic in the terminal skin' 'in the terminal skin'; do
  shot_name=security-view-$(tr ' ' '-' <<<"$what")
  step 180 alice "$what: " "$shot_name"
  check "$what \"View\" sits at its row's end beside its peers ($(said "$what:" alice))" placed "$(said "$what:" alice)"
  nudge "$window_pid" 1300 1290
done
check "the page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/alice.out' '$work/alice.err'"
cp "$work/alice.out" "$work/alice.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
