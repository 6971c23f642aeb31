#!/usr/bin/env bash
# A video that came without a poster gets this device's own still on its first view and none
# is saved again on the next: bob's window under Xvfb opens alice's clip (colour bars, sent
# without a poster) in their DM. Its page script reports the tile's still once it shows one and
# how many colours it holds (a blank frame has one), leaves for the vault and comes back; the
# bridge trace counts the still's saves and reads. Screenshots show the tile on each view.
# Usage: window_poster_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq gst-launch-1.0
start_testbed
start_store
# Two seconds of colour bars, sent without a poster of the sender's own.
clip=$work/clip.webm
gst-launch-1.0 -q videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc ! webmmux ! filesink location="$clip"
check "a test clip is made" test -s "$clip"
alice_data=$work/alice
bob_data=$work/bob
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$bob_data")
mapfile -t replies < <(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}")
dm=$(jq -r .ok.id <<<"${replies[0]}")
batch_as "$bob_data" "$bob" "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" "poll_mls_welcomes {\"userId\":\"$bob\"}" >/dev/null
sent=$(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "send_message {\"conversationId\":\"$dm\",\"senderId\":\"$alice\",\"content\":\"an old clip\",\"attachments\":[{\"path\":\"$clip\",\"filename\":\"clip.webm\",\"contentType\":\"video/webm\"}]}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$clip" 2>>"$work/batch.err" | tail -n +3)
check "alice sends the clip (${sent:0:200})" grep -q '"ok":{' <<<"$sent"
mapfile -t replies < <(batch_as "$bob_data" "$bob" "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}" \
  "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":10}")
# The premise: bob's copy of the clip has no poster of alice's, so any still he sees is his own.
# (A message with attachments keeps them in its content's "_att", each with its type and the
# sender's poster, when there is one.)
clip_without_poster() {
  jq -e '[.ok.messages[] | .content | fromjson? | objects | ._att[]? | select(.ct == "video/webm" and (.pv // "") == "")] |
    length == 1' <<<"$1" >/dev/null
}
check "bob reads the clip without a poster (${replies[1]:0:300})" clip_without_poster "${replies[1]}"
start_xvfb
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"

{ page_script_helpers; cat <<JS
const DM = '$dm';
JS
  cat <<'JS'
const tile = () => document.querySelector('[data-testid="media-tile"]');
// The tile's video with a still of this device's own as its poster, once it has one.
const still = () => {
  const poster = tile()?.querySelector('video.media-tile-content')?.getAttribute('poster');
  return poster && poster.startsWith('data:image/jpeg;base64,') ? poster : null;
};
// How many coarse colours the still holds: the clip's colour bars give several, a blank or
// black frame one.
async function coloursOf(src) {
  const picture = new Image();
  picture.src = src;
  await picture.decode();
  const canvas = document.createElement('canvas');
  canvas.width = picture.naturalWidth;
  canvas.height = picture.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(picture, 0, 0);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  const seen = new Set();
  for (let i = 0; i < pixels.length; i += 4 * 7) seen.add((pixels[i] >> 6) * 16 + (pixels[i + 1] >> 6) * 4 + (pixels[i + 2] >> 6));
  return seen.size;
}
const dmLink = () => document.querySelector('a[href="/dms/' + DM + '"]');
async function view(which) {
  // The window opens where the session left off; the sidebar's entry opens the DM.
  (await until('the DM in the sidebar', dmLink, 120)).click();
  const poster = await until(which + ': the tile with a still', still, 120);
  log(which + ': the tile shows a still of ' + (await coloursOf(poster)) + ' colours');
}
(async () => {
  // The check places the window first: a change of width from then on is the check's word.
  await until('the window placed', () => window.innerWidth >= 1270, 120);
  await until('the sidebar', dmLink, 120);
  log('the window is open');
  await heldUntilChecked('the window photographed as it opens');
  await view('first view');
  await heldUntilChecked('the check done with the first view');
  (await until('the vault in the sidebar', () => document.querySelector('a[href="/vault"]'))).click();
  await until('the conversation left', () => !tile());
  log('left the conversation');
  await view('second view');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/window.js"

open_unlocked_window "$work/window" "/dms/$dm" "$work/home" VENLOX_DEV_SCRIPT="$work/window.js"
check "the window is placed" within 30 place_window "$window_pid" 1280 800 0 0
# colours_of <view>: the number of colours the page counted in the still it showed on that view.
colours_of() { cat "$work/window.out" "$work/window.err" | grep -o "\[check\] $1: the tile shows a still of [0-9]*" | grep -o '[0-9]*$' | head -1; }
saves() { grep -c '\[bridge\] save_local_video_poster -> 200' "$work/window.err"; }
reads() { grep -c '\[bridge\] get_local_video_poster -> 200' "$work/window.err"; }

step 120 window 'the window is open'
still_shot poster-open
check "the window is nudged on" nudge "$window_pid" 1280 1270
step 120 window 'first view: the tile shows a still of'
still_shot poster-first-view
colours=$(colours_of 'first view')
check "the first view's still is a picture of the clip (${colours:-no} colours)" test "${colours:-0}" -ge 4
check "the first view saves one still ($(saves))" test "$(saves)" -eq 1
reads_before=$(reads)
check "the window is nudged on" nudge "$window_pid" 1280 1270
step 60 window 'left the conversation'
step 120 window 'second view: the tile shows a still of'
still_shot poster-second-view
colours=$(colours_of 'second view')
check "the second view shows the still again (${colours:-no} colours)" test "${colours:-0}" -ge 4
check "the second view reads the kept still ($reads_before, then $(reads) reads)" test "$(reads)" -gt "$reads_before"
check "the second view saves none (still $(saves) in all)" test "$(saves)" -eq 1
grep -hE '\[bridge\] (get_local_video_poster|save_local_video_poster)' "$work/window.err" | sort | uniq -c
grep -ho '\[check\] \(timed out\|stopped\).*' "$work/window.out" "$work/window.err" | head -3
cp "$work/window.out" "$work/window.err" "$shots/" 2>/dev/null
echo "$failures failure(s)"
test "$failures" -eq 0
