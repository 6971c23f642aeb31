#!/usr/bin/env bash
# A Telegram forum export imported from alice's real window under Xvfb. From the quick switcher
# she opens "Import", chooses Telegram and picks the export's result.json in the
# file chooser (its location typed: Ctrl+L, the path, Return). The plan lists "general" and
# the two topics with their message counts; "Copy invite sheet" puts the preview's sheet on the
# clipboard, where another program reads it; "Import" shows "Imported into Forum Crew". bob is
# invited from her page and joins; then "Import messages" replays the history to its end.
# Picking the export a second time offers the new group with "Add what's missing" and the
# nothing-to-do text. bob opens the imported channels in his window: each shows its messages
# under their original author.
# Screenshots of the plan, the result, the replay and the second pass, and of bob's channel.
# Usage: window_import_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/telegram_forum_export.sh"
need_tools Xvfb xdotool xwd convert dbus-run-session jq
start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
forum=$work/home-alice/exports/forum  # typed from alice's home in her chooser
write_forum "$forum" "Forum Crew"
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid" "${alice_pid:-}"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" && chmod 700 "$work/run"

chooser() { type_into_chooser 'Choose the Telegram export' "$2" "$1" "$work/home-alice"; }  # chooser <shot name> <typed path>
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }

{ page_script_helpers
  printf 'const ALICE = "%s", BOB = "%s";\n' "$alice" "$bob"
  cat <<'JS'
const button = (t) => all('button').find((b) => b.textContent.trim() === t);
// A command of the program called the way the page's bridge calls it, without leaving the page.
const ipc = (name, args) =>
  fetch('ipc://localhost/' + name, { method: 'POST', body: JSON.stringify(args), headers: { 'Content-Type': 'application/json' } })
    .then((r) => r.text().then((t) => r.status + ' ' + t));
const rowsOf = (sel, line) => all(sel).map((r) => r.querySelector('strong').textContent + ' ' + r.querySelector(line).textContent).join(' | ');
(async () => {
  // Ctrl+K, "import", the page's entry.
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
  const field = await until('the quick switcher', () => document.querySelector('[data-testid="quick-switcher"] input'));
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'import');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  (await until('the import entry of the switcher', () => all('[data-testid="quick-switcher"] li').find((li) => li.textContent.includes('/groups/import')))).click();
  log('the switcher opened ' + (await until('the import page', () => document.querySelector('[data-testid="import-page"]')) && document.querySelector('.page-title').textContent));
  (await until('the Telegram choice', () => all('[role="radio"]').find((b) => b.textContent === 'Telegram'))).click();
  (await until('the result.json button', () => button('Choose result.json…'))).click();
  log('asked for the export');
  const plan = await until('the plan', () => document.querySelector('[data-testid="import-plan"]'), 120);
  log('the summary reads: ' + document.querySelector('[data-testid="import-summary"]').textContent);
  log('the plan lists: ' + rowsOf('[data-channel]', '[data-testid="channel-history"]'));
  document.querySelector('[data-testid="import-summary"]').scrollIntoView();
  await heldUntilChecked('the plan photographed');
  button('Copy invite sheet').click();
  await until('the copied mark', () => button('Copied'));
  log('the invite sheet is copied');
  await heldUntilChecked('the clipboard read');
  button('Import').click();
  const result = await until('the result', () => document.querySelector('[data-testid="import-result"], [data-testid="form-error"]'), 180);
  log('the result reads: ' + (result.querySelector('h2') ?? result).textContent);
  await heldUntilChecked('the result photographed');
  // bob is invited before the replay: a member reads what is sent once he is in.
  const groupId = (await until('the group in the sidebar', () => all('a[href^="/groups/"]').map((a) => a.getAttribute('href').split('/')[2]).find(Boolean))).toString();
  const channelIds = [...new Set(all(`a[href^="/groups/${groupId}/channels/"]`).map((a) => a.getAttribute('href').split('/')[4]))];
  log('bob is invited: ' + (await ipc('send_group_invite', { groupId, inviterId: ALICE, inviteeIdentifier: BOB })).slice(0, 3));
  await heldUntilChecked('bob accepted');
  for (const conversationId of channelIds) await ipc('process_pending_commits', { conversationId, userId: ALICE });
  log("alice's device took in bob's accepting in " + channelIds.length + ' channels');
  await heldUntilChecked('bob joined');
  (await until('the history button', () => button('Import messages'))).click();
  const end = await until('the end of the replay', () => document.querySelector('[data-testid="import-history-end"]'), 300);
  document.querySelector('[data-testid="import-history"]').scrollIntoView();
  log('the replay ends: ' + end.textContent);
  log('the replayed channels: ' + rowsOf('[data-history-channel]', 'div'));
  await heldUntilChecked('the replay photographed');
  button('Choose result.json…').click();
  log('asked for the export again');
  const again = await until('the second plan', () => button("Add what's missing"), 120);
  const nothing = document.querySelector('[data-testid="import-nothing"]');
  (nothing ?? again).scrollIntoView({ block: 'center' });
  log('the second pass offers "' + again.textContent + '" and says: ' + (nothing ? nothing.textContent : 'nothing'));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
# Wide enough for the plan beside the sidebar in the photographs.
place_window "$alice_pid" 1300 860 50 20
step 120 alice 'the switcher opened Import'
step 30 alice 'asked for the export'
failures_before_chooser=$failures
check "the chooser takes the export's result.json" chooser import-chooser "$forum/result.json"
# Every later step follows from the import.
end_if_failed_since "$failures_before_chooser" import-chooser-missing alice
step 120 alice 'the plan lists: ' import-plan
said 'the plan lists' alice
plan_line=$(said 'the plan lists' alice)
for row in '#general 2 messages, Nov 14, 2023 to Nov 14, 2023' '#Announcements 1 message, Nov 14, 2023 to Nov 14, 2023' \
  '#Random 2 messages, Nov 14, 2023 to Nov 14, 2023'; do
  check "the plan lists \"$row\"" grep -qF -- "$row" <<<"$plan_line"
done
check "the summary counts the three channels and Ann" \
  grep -qF '[check] the summary reads: Forum Crew: 3 channels, 0 emoji, 1 person' <<<"$(said 'the summary reads' alice)"
nudge "$alice_pid" 1300 1290
step 30 alice 'the invite sheet is copied'
mkdir -p "$work/reader"
sheet=$(DISPLAY=$display timeout 20 "$invoke" --data-dir "$work/reader" read_clipboard_text '{}')
check "another program reads the invite sheet from the clipboard (${sheet:0:120})" \
  jq -e 'startswith("username,display_name,email,venlox_role,telegram_roles,channels,messages\n") and contains("Ann")' <<<"$sheet" >/dev/null
nudge "$alice_pid" 1300 1290
step 180 alice 'the result reads: ' import-result
check "the page says the export went into the new group" \
  grep -qF '[check] the result reads: Imported into Forum Crew' <<<"$(said 'the result reads' alice)"
group=$(control /_test/ds/world | jq -r '[.groups[] | select(.group.name == "Forum Crew") | .group.id][0]')
check "the testbed holds the group with the export's channels" \
  test "$(control /_test/ds/world | jq -c --arg g "$group" '[.groups[] | select(.group.id == $g) | .channels[].name] | sort')" = '["Announcements","Random","general"]'
nudge "$alice_pid" 1300 1290
step 60 alice 'bob is invited: 200'
invite=$(batch_as "$bob_data" "$bob" "get_pending_invites {\"userId\":\"$bob\"}" | jq -r '.ok[0].id')
accepted=$(batch_as "$bob_data" "$bob" "accept_group_invite {\"inviteId\":\"$invite\",\"userId\":\"$bob\"}")
check "bob accepts alice's invitation (${accepted:0:160})" jq -e 'has("ok")' <<<"$accepted" >/dev/null
nudge "$alice_pid" 1300 1290
step 60 alice "alice's device took in bob's accepting in 3 channels"
welcomed=$(batch_as "$bob_data" "$bob" "poll_mls_welcomes {\"userId\":\"$bob\"}")
check "bob's device takes the welcomes (${welcomed:0:160})" jq -e 'has("ok")' <<<"$welcomed" >/dev/null
nudge "$alice_pid" 1300 1290
step 300 alice 'the replay ends: ' import-history
said 'the replay ends' alice
said 'the replayed channels' alice
check "the replay ends with every message imported" grep -qF '[check] the replay ends: Done: 5 messages imported.' <<<"$(said 'the replay ends' alice)"
check "every channel is done" grep -qF '#general Done | #Announcements Done | #Random Done' <<<"$(said 'the replayed channels' alice)"
nudge "$alice_pid" 1300 1290
step 30 alice 'asked for the export again'
check "the chooser takes the export again" chooser import-chooser-again "$forum/result.json"
step 120 alice 'the second pass offers ' import-second-pass
check "the second pass offers the group with nothing left to do" grep -qF \
  "[check] the second pass offers \"Add what's missing\" and says: Everything in this export is already in the group. Importing again changes nothing." \
  <<<"$(said 'the second pass offers' alice)"
cp "$work/alice.out" "$work/alice.err" "$shots/" 2>/dev/null
end_window "$alice_pid"
window_pid=

# ---- bob, a member since before the replay, opens the imported channels ----
mapfile -t channels < <(control /_test/ds/world | jq -r --arg g "$group" '.groups[] | select(.group.id == $g) | .channels[] | "\(.id) \(.name)"')
wanted=("general:hello all" "Announcements:first news" "Random:anything")
{ page_script_helpers
  printf 'const channels = %s;\n' "$(printf '%s\n' "${channels[@]}" | jq -Rsc 'split("\n") | map(select(. != "") | split(" ") | {id: .[0], name: .[1]})')"
  printf 'const wanted = %s;\n' "$(printf '%s\n' "${wanted[@]}" | jq -Rsc 'split("\n") | map(select(. != "") | split(":") | {name: .[0], text: .[1]})')"
  cat <<'JS'
(async () => {
  for (const w of wanted) {
    const id = channels.find((c) => c.name === w.name).id;
    (await until('the channel ' + w.name, () => document.querySelector(`[data-id="${id}"]`), 120)).click();
    const row = await until('"' + w.text + '" in ' + w.name, () => all('[data-testid="message-row"]').find((r) => r.textContent.includes(w.text)), 60);
    log(`${w.name} shows "${w.text}" by ${row.querySelector('.message-author-line')?.textContent ?? '?'}`);
  }
  log('bob looked at every channel');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/bob.js"
window_data=$bob_data open_unlocked_window "$work/bob" / "$work/home-bob" VENLOX_DEV_SCRIPT="$work/bob.js"
place_window "$window_pid" 1300 860 50 20
step 240 bob 'bob looked at every channel' import-bob-channel
for w in "${wanted[@]}"; do
  check "bob's ${w%%:*} shows \"${w#*:}\" by Ann" grep -qF "[check] ${w%%:*} shows \"${w#*:}\" by Ann" <(cat "$work/bob.out" "$work/bob.err")
done
cp "$work/bob.out" "$work/bob.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
