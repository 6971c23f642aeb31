#!/usr/bin/env bash
# Custom emoji added by a real drag and drop into alice's window under Xvfb: a PNG named
# "Party Parrot.png" is dragged from another window (the check's drag source) onto the emoji
# page's drop zone; the page fills the shortcode "party_parrot" from the file's name, and "Add
# emoji" lists it, its picture drawn, with its stored size (the object store runs beside the
# testbed). bob, a member who is not an admin, then sees the emoji with "Only group admins can
# remove emoji." and no remove button. Screenshots of the page before the drop, with the dropped
# file, with the added emoji, and of bob's page.
# Usage: window_emoji_check.sh <venlox-invoke> <venlox-testbed> <venlox> <drag source> <shots dir>
set -uo pipefail
venlox=$3
drag_source=$4
shots=$5
set -- "$1" "$2"
source "$(dirname "$0")/../../../tools/tests/testbed_session.sh"
source "$(dirname "$0")/window_session.sh"
need_tools Xvfb xdotool xwd convert file dbus-run-session jq curl
mkdir -p "$shots"
start_with_bob_in_alice_group_and_store
start_xvfb 1400x900
window_pid=
source_pid=
trap 'end_window "$window_pid" "${alice_pid:-}" "${bob_pid:-}"; stop_jobs "$source_pid" "$xvfb_pid"; keep_logs; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" "$work/pictures" && chmod 700 "$work/run"
picture="$work/pictures/Party Parrot.png"
convert -size 96x96 xc:'#ffb000' -fill '#7a2bd6' -draw 'circle 48,48 48,14' "$picture"
check "the picture to drop is a PNG" bash -c 'file -b "$1" | grep -q "^PNG image"' _ "$picture"
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }

emoji_page_script() {
  page_script_helpers
  menu_page_helpers
  cat <<'JS'
async function openEmojiPage() {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  (await menuEntry('Groups')).click();
  (await menuEntry('Crew')).click();
  (await menuEntry('Custom emoji')).click();
  return until('the drop zone', () => document.querySelector('[data-testid="emoji-drop-zone"]'), 60);
}
// A row as a user reads it: its picture (once drawn), its text, and how many buttons it has.
const drawn = (row) => { const img = row.querySelector('img'); return !!img && img.complete && img.naturalWidth > 0; };
const rows = () => all('.emoji-row').map((r) => (drawn(r) ? '[picture] ' : '[no picture] ') + r.textContent.trim() + ' [' + r.querySelectorAll('button').length + ' button(s)]');
JS
}

{ emoji_page_script
  cat <<'JS'
(async () => {
  const zone = await openEmojiPage();
  await until('the emoji list read', () => text().includes('No custom emoji yet') || document.querySelector('[data-testid="emoji-list"]'), 60);
  const r = zone.getBoundingClientRect();
  log(`the drop zone is at ${Math.round(r.left + r.width / 2)},${Math.round(r.top + r.height / 2)} of ${window.innerWidth}x${window.innerHeight}: ${zone.textContent}`);
  await until('a drag over the page', () => zone.classList.contains('is-dragging'), 120);
  log('a drag is over the page: ' + zone.textContent);
  const code = await until('the shortcode from the dropped file', () => document.querySelector('input[name="shortcode"]')?.value, 60);
  await until('the preview of the dropped file', () => zone.querySelector('img'), 30);
  log('dropped: shortcode ' + code + ' | ' + zone.textContent + ' | ' + document.querySelector('[data-testid="emoji-sample"]').textContent);
  await heldUntilChecked('the dropped file photographed');
  (await until('Add emoji', () => button('Add emoji'))).click();
  const row = await until('the added emoji', () => all('.emoji-row').find((x) => x.textContent.includes(':' + code + ':')), 60);
  await until('the added emoji drawn', () => drawn(row), 30);
  log('listed: ' + rows().join(' | ') + ' | shortcode field now "' + document.querySelector('input[name="shortcode"]').value + '"');
  void row;
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
alice_window=$(shown_window_of "$alice_pid")
DISPLAY=$display xdotool windowsize "$alice_window" 1100 860 windowmove "$alice_window" 20 20
step 120 alice 'the drop zone is at ' emoji-before-drop
where=$(said 'the drop zone is at' alice)
check "the page starts without emoji and invites a drop ($where)" grep -qE 'of 1100x860: Drag an image here' <<<"$where"

# The drag: pressed on the source window, carried over the drop zone in small moves until the
# page says a drag is over it, and let go there.
DISPLAY=$display "$drag_source" 1230 60 "$picture" >"$work/source.out" 2>"$work/source.err" &
source_pid=$!
check "the drag source is shown" wait_for_line 30 '^shown' "$work/source.out"
source_window=$(within 30 shown_window_named 'drag source' >/dev/null && shown_window_named 'drag source')
check "the drag source has a window ($source_window)" test -n "$source_window"
eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$source_window" | grep -E '^(X|Y|WIDTH|HEIGHT)=' | sed 's/^/source_/')"
eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$alice_window" | grep -E '^(X|Y)=' | sed 's/^/alice_/')"
read -r zone_x zone_y < <(sed -E 's/.*at ([0-9]+),([0-9]+) of.*/\1 \2/' <<<"$where")
target_x=$((alice_X + zone_x)) target_y=$((alice_Y + zone_y))
from_x=$((source_X + source_WIDTH / 2)) from_y=$((source_Y + source_HEIGHT / 2))
DISPLAY=$display xdotool mousemove --sync "$from_x" "$from_y" mousedown 1
for i in 1 2 3 4 5 6 7 8 9 10; do
  DISPLAY=$display xdotool mousemove --sync $((from_x + (target_x - from_x) * i / 10)) $((from_y + (target_y - from_y) * i / 10))
done
# The window answers the drag's positions as they come: wiggle over the zone until it shows it.
over_zone() {
  DISPLAY=$display xdotool mousemove_relative --sync -- 1 0 mousemove_relative --sync -- -1 0
  logged alice '\[check\] a drag is over the page'
}
check "the page shows a drag over it" within 60 over_zone
shot emoji-dragging
DISPLAY=$display xdotool mouseup 1
check "the window took the file from the drag source" wait_for_line 30 '^files given' "$work/source.out"
check "and the drag ended" wait_for_line 30 '^drag ended' "$work/source.out"
step 60 alice 'dropped: ' emoji-dropped
check "the dropped file named the emoji and shows its size ($(said 'dropped: ' alice))" \
  grep -qE 'dropped: shortcode party_parrot \| Party Parrot\.png.*[0-9.]+ (B|KB)' <<<"$(said 'dropped: ' alice)"
nudge_window "$alice_window" 1100 1090
step 60 alice 'listed: ' emoji-added
check "Add emoji lists :party_parrot: with its size and a remove button for alice, an admin ($(said 'listed: ' alice))" \
  grep -qE 'listed: \[picture\] :party_parrot:[0-9.]+ (B|KB)Remove :party_parrot: \[1 button\(s\)\] \| shortcode field now ""' <<<"$(said 'listed: ' alice)"
check "alice's page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/alice.out' '$work/alice.err'"
kill "$source_pid" 2>/dev/null
source_pid=
end_window "$alice_pid"
window_pid=
listed=$(batch_as "$alice_data" "$alice" "list_group_emoji {\"groupId\":\"$group\",\"requesterId\":\"$alice\"}")
check "the group holds the one emoji, re-encoded under 48 KB (${listed:0:200})" \
  jq -e '.ok | length == 1 and .[0].shortcode == "party_parrot" and .[0].size_bytes > 0 and .[0].size_bytes < 49152' <<<"$listed"

# ---- bob, a member, sees the emoji and cannot remove it ----
{ emoji_page_script
  cat <<'JS'
(async () => {
  await openEmojiPage();
  await until('the emoji list', () => all('.emoji-row').length, 60);
  await until('the emoji drawn', () => drawn(all('.emoji-row')[0]), 30);
  const note = all('p').find((p) => p.textContent === 'Only group admins can remove emoji.');
  log('bob sees: ' + rows().join(' | ') + ' | admins line: ' + (note ? 'shown' : 'missing'));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/bob.js"
DISPLAY=$display xdotool mousemove 700 400
window_data=$bob_data open_unlocked_window "$work/bob" / "$work/home-bob" VENLOX_DEV_SCRIPT="$work/bob.js"
bob_pid=$window_pid
place_window "$bob_pid" 1100 860 20 20
step 120 bob 'bob sees: ' emoji-member
check "bob sees :party_parrot: without a remove button and the admins' line ($(said 'bob sees' bob))" \
  grep -qE 'bob sees: \[picture\] :party_parrot:[0-9.]+ (B|KB) \[0 button\(s\)\] \| admins line: shown' <<<"$(said 'bob sees' bob)"
check "bob's page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/bob.out' '$work/bob.err'"
end_window "$bob_pid"
window_pid=
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
