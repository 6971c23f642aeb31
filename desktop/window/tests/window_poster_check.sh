#!/usr/bin/env bash
# A video that came without a poster gets this device's own still on its first view and none
# is saved again on the next: bob's window under Xvfb opens alice's clip in their DM; the
# bridge trace counts the still's saves, and screenshots show the tile before and after.
# Usage: window_poster_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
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
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "send_message {\"conversationId\":\"$dm\",\"senderId\":\"$alice\",\"content\":\"an old clip\",\"attachments\":[{\"path\":\"$clip\",\"filename\":\"clip.webm\",\"contentType\":\"video/webm\"}]}" | VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$clip" 2>>"$work/batch.err" | tail -n +3 | cut -c1-400
batch_as "$bob_data" "$bob" "ingest_dm_envelopes {\"userId\":\"$bob\",\"dmChannelId\":\"$dm\"}" "read_dm_messages {\"dmChannelId\":\"$dm\",\"limit\":10}" | cut -c1-600
start_xvfb
trap 'kill $window_pid $xvfb_pid 2>/dev/null; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
# An empty page script: its presence makes the web view copy the page's console to the log.
echo 'void 0;' >"$work/dev.js"
open_unlocked_window "$work/window1" "/dms/$dm" "$work/home" VENLOX_DEV_SCRIPT="$work/dev.js"
sleep 12
w=$(DISPLAY=$display xdotool search --name Venlox | head -1); [ -n "$w" ] && DISPLAY=$display xdotool windowsize "$w" 1280 800 windowmove "$w" 0 0
sleep 3
xwd -root -silent -display "$display" -out "$work/s1.xwd" && convert "$work/s1.xwd" "$shots/poster-open.png"
DISPLAY=$display xdotool mousemove 371 372 click 1
sleep 12
xwd -root -silent -display "$display" -out "$work/a.xwd" && convert "$work/a.xwd" "$shots/poster-first-view.png"
saves1=$(grep -c '\[bridge\] save_local_video_poster' "$work/window1.err")
grep -E '\[bridge\] (get_local_video_poster|save_local_video_poster|get_media_url|resolve|get_attachment)' "$work/window1.err" | sort | uniq -c | head
check "the first view saves one still ($saves1)" test "$saves1" -eq 1
DISPLAY=$display xdotool mousemove 367 342 click 1
sleep 4
DISPLAY=$display xdotool mousemove 371 372 click 1
sleep 10
xwd -root -silent -display "$display" -out "$work/b.xwd" && convert "$work/b.xwd" "$shots/poster-second-view.png"
saves2=$(grep -c '\[bridge\] save_local_video_poster' "$work/window1.err")
grep -E '\[bridge\] (get_local_video_poster|save_local_video_poster)' "$work/window1.err" | sort | uniq -c
check "the next view saves none (still $saves2 in all)" test "$saves2" -eq 1
cp "$work/window1.out" "$work/window1.err" "$shots/" 2>/dev/null
echo "$failures failure(s)"
test "$failures" -eq 0
