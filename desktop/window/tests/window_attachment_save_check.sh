#!/usr/bin/env bash
# A peer's attachment names cannot aim the save dialog: alice sends bob two files named
# "<bob's home>/.config/autostart/x.desktop" and "../../.bashrc<U+202E>gnp.exe"; in bob's real
# window under Xvfb each "Download" opens the save dialog in bob's downloads folder on a
# harmless name (the last part of the name, without the bidirectional control or the leading
# dot), and accepting it as proposed saves there, never into the autostart folder; the
# Download button stays where it was when the line of where it saved comes. A screenshot of
# each dialog is kept.
# Usage: window_attachment_save_check.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> <shots dir>
set -uo pipefail
shots=$5
source "$(dirname "$0")/window_check_start.sh" "$@"
need_tools Xvfb xdotool convert xwd dbus-run-session
mkdir -p "$shots"

start_with_bob_in_alice_group_and_store
home=$work/home-bob
mkdir -p "$work/run" "$home/Downloads" "$home/.config/autostart" && chmod 700 "$work/run"
printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' >"$home/.config/user-dirs.dirs"
aimed="$home/.config/autostart/x.desktop"
spoofed=$'../../.bashrc\u202egnp.exe'
printf '[Desktop Entry]\nExec=touch /tmp/ran\n' >"$work/payload.txt"
sent=$(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "send_message $(jq -cn --arg c "$channel" --arg s "$alice" --arg p "$work/payload.txt" --arg a "$aimed" --arg b "$spoofed" \
    '{conversationId: $c, senderId: $s, content: "two files", attachments: [
       {path: $p, filename: $a, contentType: "text/plain"}, {path: $p, filename: $b, contentType: "text/plain"}]}')" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --grant "$work/payload.txt" --batch 2>>"$batch_err" | tail -n +3)
check "alice sent the two files ($sent)" grep -aq '"ok"' <<<"$sent"

cat >"$work/bob.js" <<JS
$(page_script_helpers)
const CHANNEL_PATH = '/groups/$group/channels/$channel';
const rows = () => all('[data-testid="message-row"]').filter((r) => r.textContent.includes('two files'));
async function save(index) {
  const row = await until('the message with the files', () => rows()[0], 120);
  const download = await until('Download ' + index, () => [...row.querySelectorAll('button')].filter((b) => b.textContent.trim() === 'Download')[index]);
  const before = all('[data-testid="attachment-saved"]').length;
  const place = () => { const r = download.getBoundingClientRect(); return Math.round(r.left) + ',' + Math.round(r.top); };
  const at = place();
  download.click();
  log('bob asked to save file ' + index);
  const saved = await until('the saved note ' + index, () => all('[data-testid="attachment-saved"]').length > before && all('[data-testid="attachment-saved"]').at(-1), 120);
  log('bob saved file ' + index + ': ' + saved.textContent);
  log(place() === at ? 'the Download button of file ' + index + ' stays at ' + at : 'the Download button of file ' + index + ' moved from ' + at + ' to ' + place());
}
(async () => {
  (await until('the channel in the sidebar', () => document.querySelector('a[href="' + CHANNEL_PATH + '"]'), 120)).click();
  await until('the message with the files', () => rows()[0], 120);
  log('bob sees the files: ' + all('.attachment-name').map((n) => JSON.stringify(n.textContent)).join(', '));
  await heldUntilChecked('the row photographed');
  await save(0);
  await save(1);
})().catch((e) => log('stopped: ' + e.message));
JS

start_xvfb 1280x800
window_pid=
trap 'mkdir -p "$shots/logs"; cp "$work"/bob.out "$work"/bob.err "$shots/logs/" 2>/dev/null; end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
open_unlocked_window "$work/bob" "/groups/$group/channels/$channel" "$home" VENLOX_DEV_SCRIPT="$work/bob.js"

# The save dialog: shown, photographed, then accepted as it was proposed.
accept_dialog() {  # accept_dialog <shot name>
  local dialog
  dialog=$(visible_window_named 'Save File') || return 1
  # The photograph once the dialog has filled its folder's list (it does so after it is
  # mapped); what is checked does not hang on it: the page reports where the file was saved.
  within 10 still_window "$dialog" || true
  shot "$1"
  DISPLAY=$display xdotool windowfocus --sync "$dialog" key Return
}
step 150 bob 'bob sees the files:' attachment-save-row
nudge "$window_pid"
grep -aho '\[check\] bob sees the files.*' "$work/bob.out" "$work/bob.err" | head -1
for i in 0 1; do
  step 120 bob "bob asked to save file $i"
  check "the save dialog of file $i opens and takes its proposal" accept_dialog "attachment-save-dialog-$i"
  step 60 bob "bob saved file $i"
  grep -aho "\[check\] bob saved file $i.*" "$work/bob.out" "$work/bob.err" | head -1
  step 10 bob "the Download button of file $i "
  check "the Download button of file $i stays where it was ($(grep -aho "\[check\] the Download button of file $i .*" "$work/bob.out" "$work/bob.err" | head -1))" \
    logged bob "\[check\] the Download button of file $i stays at"
done
shot attachment-save-saved
check "the aimed name landed in the downloads folder as x.desktop" \
  grep -aq "\[check\] bob saved file 0: Saved to $home/Downloads/x.desktop" "$work/bob.out" "$work/bob.err"
check "the spoofed name landed there as bashrcgnp.exe" \
  grep -aq "\[check\] bob saved file 1: Saved to $home/Downloads/bashrcgnp.exe" "$work/bob.out" "$work/bob.err"
check "both files hold what alice sent" cmp -s "$work/payload.txt" "$home/Downloads/x.desktop"
check "and the second too" cmp -s "$work/payload.txt" "$home/Downloads/bashrcgnp.exe"
check "nothing was written into the autostart folder" test -z "$(ls -A "$home/.config/autostart")"
check "no hidden file was made in the home or downloads folder" \
  test -z "$(find "$home" "$home/Downloads" -maxdepth 1 -name '.bashrc*')"
echo "$failures failure(s)"
test "$failures" -eq 0
