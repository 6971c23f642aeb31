#!/usr/bin/env bash
# What alice and bob meet in two real windows under Xvfb with the stand-in host's echo bot
# running in their group "Crew":
#  - the members panel of #general counts who else is here: in alice's window bob and the bot,
#    whose host reports it running to her, its admin; in bob's window, read in Russian, alice (a
#    plain member is not given the host's report, and a bot has no room presence); neither window
#    lists its own viewer;
#  - in Russian, the bot's mark after "@<bot>" in alice's message is the Russian word, not "BOT";
#  - the service then publishes another key for bob: once alice opens their conversation (its
#    notice says the safety number changed), her sidebar and her /dms list carry "Identity key
#    changed — re-verify" beside bob, and keep it until she dismisses the change.
# Screenshots: both members panels, bob's Russian #general, alice's conversation with the notice
# and her /dms list with the mark, and both after the dismissal.
# Usage: window_members_marks_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq curl
start_with_bob_in_alice_group
# The realtime rooms (and so presence) go through the testbed's room server.
control /_test/ds/seed -H 'content-type: application/json' \
  --data-binary "{\"livekit_url\":\"$(jq -r .url "$work/sfu-ports.json")\"}" >/dev/null
dm=$(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}" | jq -r .ok.id)
batch_as "$bob_data" "$bob" "accept_dm_request {\"dmChannelId\":\"$dm\",\"userId\":\"$bob\"}" "poll_mls_welcomes {\"userId\":\"$bob\"}" >/dev/null
batch_as "$alice_data" "$alice" "process_pending_commits {\"conversationId\":\"$dm\",\"userId\":\"$alice\"}" >/dev/null
check "alice and bob share a direct conversation ($dm)" test -n "$dm" -a "$dm" != null
start_bothost
start_group_bot echo echo "$channel"
bot_name=$(control /_test/ds/world | jq -r --arg g "$group" --arg b "$bot" \
  '[.groups[] | select(.group.id == $g) | .members[] | select(.user_id == $b) | .username][0]')
check "the bot is a member of Crew by its user name ($bot_name)" test -n "$bot_name" -a "$bot_name" != null
reply=$(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"@$bot_name are you there?\",\"attachments\":[]}")
check "alice mentions the bot in #general (${reply:0:120})" grep -q '"ok"' <<<"$reply"

start_xvfb 2040x900
alice_pid= bob_pid= window_pid=
trap 'keep_logs; end_window "$alice_pid" "$bob_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" && chmod 700 "$work/run"
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }

# What both page scripts use: the members panel's heading and names, once it lists those named.
members_panel_helpers() {
  printf 'const CHANNEL = "/groups/%s/channels/%s", DM = "/dms/%s";\n' "$group" "$channel" "$dm"
  cat <<'JS'
const frames = () => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
const panel = () => document.querySelector('[data-testid="online-people"]');
const panelNames = () => all('[data-testid="online-people"] .panel-member bdi').map((b) => b.textContent).join(', ');
const openLink = async (what, href) => (await until(what, () => document.querySelector(`a[href="${href}"]`), 60)).click();
// The panel once it lists these names, or as it stands after a minute and a half.
// heading: what the panel's heading starts with once it is drawn in the page's language (a
// language chosen a moment ago may bring its texts after the panel's names).
async function readPanel(names, heading = '') {
  await until('the members panel', panel, 60);
  await until(names + ' in the panel', () => panelNames() === names, 90).catch(() => null);
  if (heading) await until('the heading "' + heading + '"', () => panel().querySelector('h3')?.textContent.startsWith(heading), 60).catch(() => null);
  await frames();
  return panel().querySelector('h3').textContent + ' | ' + panelNames();
}
JS
}

{ page_script_helpers
  members_panel_helpers
  cat <<'JS'
const KEY_CHANGED = 'Identity key changed — re-verify';
const markIn = (el) => (el?.querySelector(`[aria-label="${KEY_CHANGED}"]`) ? 'marked' : 'unmarked');
const sidebarBob = () => document.querySelector(`.sidebar-content a[href="${DM}"]`);
const dmsListBob = () => all('[role="menuitem"]').find((m) => m.querySelector('.kb-menu-label')?.textContent.includes("bob"));
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  await openLink('#general in the sidebar', CHANNEL);
  log('alice\'s members panel reads: ' + (await readPanel('bob, echo')));
  await heldUntilChecked('alice\'s panel photographed', 300);

  // bob's key has been swapped by the service: the conversation's ingest pins the new one.
  await openLink('bob in the sidebar', DM);
  const notice = await until('the key-change notice', () => document.querySelector('[data-testid="key-change-notice"]'), 120);
  log('the conversation says: ' + notice.querySelector('span').textContent);
  await until('the sidebar\'s mark', () => markIn(sidebarBob()) === 'marked', 30).catch(() => null);
  log('after the notice the sidebar has bob ' + markIn(sidebarBob()));
  await heldUntilChecked('the conversation photographed');
  await openLink('the DMs header', '/dms');
  await until('bob in the /dms list', dmsListBob, 60);
  await until('the list\'s mark', () => markIn(dmsListBob()) === 'marked', 30).catch(() => null);
  log('the /dms list has bob ' + markIn(dmsListBob()) + ', the sidebar ' + markIn(sidebarBob()));
  await heldUntilChecked('the list photographed');

  await openLink('bob in the sidebar', DM);
  const dismiss = await until('Dismiss on the notice', () => all('[data-testid="key-change-notice"] button').find((b) => b.textContent === 'Dismiss'), 60);
  dismiss.click();
  await until('the sidebar\'s mark gone', () => markIn(sidebarBob()) === 'unmarked', 30).catch(() => null);
  await openLink('the DMs header', '/dms');
  await until('bob in the /dms list', dmsListBob, 60);
  await until('the list\'s mark gone', () => markIn(dmsListBob()) === 'unmarked', 30).catch(() => null);
  log('after the dismissal the /dms list has bob ' + markIn(dmsListBob()) + ', the sidebar ' + markIn(sidebarBob()));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

{ page_script_helpers
  members_panel_helpers
  cat <<'JS'
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  // Russian, chosen on the language page as a user does.
  await openLink('the Preferences entry', '/preferences');
  await openLink('the Language entry', '/preferences/language');
  (await until('the Russian entry', () => all('[role="menuitem"]').find((i) => i.querySelector('.kb-menu-label')?.textContent.trim() === 'Русский'), 30)).click();
  await until('Russian made current', () => document.documentElement.lang === 'ru', 30);
  await openLink('#general in the sidebar', CHANNEL);
  const mention = await until('the mention of the bot', () => all('[data-testid="message-row"] .mention').find((m) => m.querySelector('.badge-bot')), 60);
  log('bob reads the bot\'s mark as: ' + mention.querySelector('.badge-bot').textContent);
  log('bob\'s members panel reads: ' + (await readPanel('alice', 'В сети')));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/bob.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
place_window "$alice_pid" 1000 860 0 20
# The next window opens centred, under the pointer, where the PIN is typed.
DISPLAY=$display xdotool mousemove 1500 400
window_data=$bob_data open_unlocked_window "$work/bob" / "$work/home-bob" VENLOX_DEV_SCRIPT="$work/bob.js"
bob_pid=$window_pid
place_window "$bob_pid" 1000 860 1030 20

step 180 alice "alice's members panel reads: "
step 180 bob "bob's members panel reads: " members-panels
check "alice's panel counts bob and the running bot, not herself ($(said "alice's members panel" alice))" \
  grep -qF "reads: Online — 2 | bob, echo" <<<"$(said "alice's members panel" alice)"
check "bob's Russian panel counts alice, not himself ($(said "bob's members panel" bob))" \
  grep -qF "reads: В сети — 1 | alice" <<<"$(said "bob's members panel" bob)"
check "in Russian the bot's mark after its mention is Russian ($(said "bob reads the bot's mark" bob))" \
  grep -qF "mark as: Бот" <<<"$(said "bob reads the bot's mark" bob)"

# The service publishes another key for bob (one of the size it publishes, a later version).
version=$(control /_test/ds/world | jq -r --arg u "$bob" '.accounts[] | select(.user_id == $u) | .identity_version')
reply=$(control /_test/ds/account-key -H 'content-type: application/json' --data-binary \
  "{\"user_id\":\"$bob\",\"account_id_pub\":\"$(head -c 1312 /dev/urandom | base64 -w0)\",\"identity_version\":$((version + 1))}")
check "the testbed publishes another key for bob ($reply)" test "$reply" = '{"ok":true}'
nudge "$alice_pid" 1000 990
step 120 alice 'after the notice the sidebar has bob ' key-change-conversation
check "the conversation tells alice of bob's change ($(said 'the conversation says' alice))" \
  grep -qF 'the conversation says: Your safety number with @bob changed.' <<<"$(said 'the conversation says' alice)"
check "after the notice alice's sidebar marks bob's changed key" logged alice '\[check\] after the notice the sidebar has bob marked'
nudge "$alice_pid" 1000 990
step 120 alice 'the /dms list has bob ' key-change-dms-list
check "her /dms list marks bob too, and the sidebar still does ($(said 'the /dms list has bob' alice))" \
  logged alice '\[check\] the /dms list has bob marked, the sidebar marked'
nudge "$alice_pid" 1000 990
step 120 alice 'after the dismissal the /dms list has bob ' key-change-dismissed
check "after the dismissal neither marks bob ($(said 'after the dismissal' alice))" \
  logged alice '\[check\] after the dismissal the /dms list has bob unmarked, the sidebar unmarked'
check "no page script stopped" bash -c "! grep -qh '\[check\] stopped' '$work/alice.out' '$work/alice.err' '$work/bob.out' '$work/bob.err'"

end_window "$alice_pid" "$bob_pid"
alice_pid= bob_pid=
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
