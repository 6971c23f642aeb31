#!/usr/bin/env bash
# The export from bob's real window under Xvfb, in both skins: on "/security" the "Your data"
# section's "Export" opens the save dialog on "venlox-archive-<today>.json" in his downloads
# folder; accepting it as proposed writes the archive there, and the page says "Saved <n>
# messages across <m> conversations (<size>) to <path>" with the path the archive is at.
# The archive reads back with jq. Screenshots of the dialog and the result in each skin. The
# Export button keeps its size when the result line comes.
# Usage: window_export_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq
start_testbed
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
new_group_with_channel "$bob_data" "$bob"
sends=()
for n in 1 2 3; do
  sends+=("send_message {\"conversationId\":\"$channel\",\"senderId\":\"$bob\",\"content\":\"note $n\",\"attachments\":[]}")
done
mapfile -t replies < <(batch_as "$bob_data" "$bob" "${sends[@]}")
check "bob wrote three messages in his channel" test "$(printf '%s\n' "${replies[@]}" | grep -c '"ok"')" = 3
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"
today=$(date -u +%F)

# accept_dialog <shot name>: the save dialog photographed once it has filled, then accepted: a
# Return the dialog takes while it is still settling is lost on a busy machine, so it is pressed
# again while the dialog stays open, at most three times.
accept_dialog() {
  local dialog n
  dialog=$(visible_window_named 'Save File') || return 1
  within 10 still_window "$dialog" || true
  shot "$1"
  for n in 1 2 3; do
    DISPLAY=$display xdotool windowfocus --sync "$dialog" key Return 2>/dev/null
    within 10 dialog_gone 'Save File' "$dialog" && return 0
  done
  return 1
}

run_window() {  # run_window <skin>
  local skin=$1 home=$work/home-$1
  mkdir -p "$home/Downloads" "$home/.config"
  printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' >"$home/.config/user-dirs.dirs"
  batch_as "$bob_data" "$bob" "save_preferences {\"userId\":\"$bob\",\"preferencesJson\":\"{\\\"skin\\\":\\\"$skin\\\"}\"}" >/dev/null
  { page_script_helpers; cat <<'JS'
(async () => {
  (await until('the Security page in the sidebar', () => document.querySelector('a[href="/security"]'), 120)).click();
  const section = await until('the data section', () => document.querySelector('[data-section="data"]'));
  section.scrollIntoView();
  log('the data section says: ' + section.querySelector('p').textContent);
  const exportButton = await until('the Export button', () => section.querySelector('[data-testid="export-everything"]'));
  const size = () => { const r = exportButton.getBoundingClientRect(); return Math.round(r.width) + 'x' + Math.round(r.height); };
  const before = size();
  exportButton.click();
  log('asked to export');
  const line = await until('the result', () => section.querySelector('[data-testid="export-result"], [data-testid="export-error"]'), 120);
  section.scrollIntoView();
  log('the page shows: ' + line.textContent);
  await until('the button done', () => !exportButton.disabled && !exportButton.querySelector('.spinner'));
  const after = size();
  log(before === after ? 'the Export button keeps its size ' + before : 'the Export button went from ' + before + ' to ' + after);
})().catch((e) => log('stopped: ' + e.message));
JS
  } >"$work/$skin.js"
  open_unlocked_window "$work/$skin" / "$home" VENLOX_DEV_SCRIPT="$work/$skin.js"
  step 120 "$skin" 'the data section says: Save everything this device holds'
  step 60 "$skin" 'asked to export'
  check "$skin: the save dialog opens and takes its proposal" accept_dialog "$skin-export-dialog"
  step 120 "$skin" 'the page shows: '
  step 30 "$skin" 'the Export button '
  check "$skin: the Export button keeps its size ($(grep -aho '\[check\] the Export button .*' "$work/$skin.out" "$work/$skin.err" | head -1))" \
    logged "$skin" '\[check\] the Export button keeps its size'
  local archive=$home/Downloads/venlox-archive-$today.json
  check "$skin: the page names the archive it saved" \
    grep -aqE "\[check\] the page shows: Saved 3 messages across 1 conversation \([0-9.]+ (B|KiB)\) to $archive" \
    "$work/$skin.out" "$work/$skin.err"
  grep -aho '\[check\] the page shows: .*' "$work/$skin.out" "$work/$skin.err" | head -1
  check "$skin: the archive reads back" jq -e '.format == "venlox-archive" and .version == 1 and .scope.kind == "account" and
    ([.conversations[].messages[].text] | sort) == ["note 1", "note 2", "note 3"]' "$archive"
  check "$skin: the archive is owner-only" test "$(stat -c %a "$archive")" = 600
  local id
  id=$(shown_window_of "$window_pid") && within 5 still_window "$id"
  shot "$skin-export-saved"
  cp "$work/$skin.out" "$work/$skin.err" "$shots/" 2>/dev/null
  end_window "$window_pid"
  window_pid=
}

run_window modern
run_window terminal
echo "$failures failure(s)"
test "$failures" -eq 0
