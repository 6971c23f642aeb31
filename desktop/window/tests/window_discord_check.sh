#!/usr/bin/env bash
# A Discord server brought into alice's group from her real window under Xvfb, with the stand-in
# Discord relay (one seeded server, "Crew HQ") and the stand-in bot host running the group's
# bridge bot, granted #general; the program's web links go through the check's link handler.
# alice (modern skin) opens the group, "Bring in a Discord server", and presses "Add to server":
# the page shows "Asking the bridge bot…" and moves on to "Add the bot on Discord" by itself once
# the bot answered; the handler got Discord's authorisation link exactly once (and had the bot
# added to Crew HQ). "I've added it" shows the server's channels (#General, #news as a new
# channel, #staff private and off); "Start forwarding" leads to "Forwarding Crew HQ", and a
# message Dana posts on the stand-in Discord appears in #General. bob (terminal skin) opens "Your
# Discord messages", signs in with Discord (the handler follows the relay back to the program),
# and sees "Claimed. …" with his row "(you)". In #General, Dana's forwarded message then shows
# bob's name (its badge: "From Discord as Dana on Discord") and offers him no claim, while Erin's,
# a Discord author nobody claimed, offers "Claim your messages", which opens the claims page for
# #General and Erin's Discord account. Screenshots of each step, of the claims page and the rows.
# Usage: window_discord_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq curl python3
start_with_bob_in_alice_group
general=$channel
start_discord_relay
# Crew HQ: General (the group's own channel of that name, without a category), news (made by the
# apply) and staff (private: @everyone may not view it).
discord_control /_test/discord/seed -H 'content-type: application/json' --data-binary '{"guilds":[{"guild":{"id":"4200","name":"Crew HQ"},"channels":[
  {"id":"4211","type":0,"name":"General","position":0},
  {"id":"4212","type":0,"name":"news","position":1},
  {"id":"4221","type":0,"name":"staff","position":2,"permission_overwrites":[{"id":"4200","type":0,"allow":"0","deny":"1024"}]}]}]}' >/dev/null
start_bothost
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid" "${alice_pid:-}" "${bob_pid:-}"; stop_jobs "$xvfb_pid"; keep_logs; cp "$work/links/links.log" "$shots/logs/" 2>/dev/null; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" && chmod 700 "$work/run"

start_bridge_bot "$general"

for who in alice bob; do
  skin=modern
  [ "$who" = bob ] && skin=terminal
  data_var=${who}_data
  reply=$(batch_as "${!data_var}" "${!who}" \
    "save_preferences {\"userId\":\"${!who}\",\"preferencesJson\":\"{\\\"skin\\\":\\\"$skin\\\"}\"}")
  check "$who's skin is $skin (${reply:0:120})" grep -q '"ok"' <<<"$reply"
done
# The windows' web links go to the check's handler from here on.
use_url_handler
links() { cat "$work/links/links.log" 2>/dev/null; }
authorized_once() { test "$(links | grep -c '^authorized ')" = 1; }
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }

{ page_script_helpers
  menu_page_helpers
  discord_page_helpers
  printf 'const GROUP = "%s", GENERAL = "%s";\n' "$group" "$general"
  cat <<'JS'
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  (await menuEntry('Groups')).click();
  (await menuEntry('Crew')).click();
  // The entry waits for the relay's health check.
  (await menuEntry('Bring in a Discord server')).click();
  const start = await until('the start step', () => stepIs('start'), 60);
  log('the start step reads: ' + heading(start) + ' | ' + start.querySelector('[data-testid="discord-start"] p').textContent);
  await heldUntilChecked('the start step photographed');
  (await until('Add to server', () => button('Add to server'))).click();
  const next = await until('the step after Add to server', () => stepIs('waiting') || stepIs('authorize'), 60);
  log('after Add to server: ' + next.dataset.step + ' | ' + heading(next) + ' | ' + (next.querySelector('[data-testid="discord-waiting"] p')?.textContent ?? ''));
  const authorize = await until('the authorize step, reached by itself', () => stepIs('authorize'), 240);
  log('moved on by itself to: ' + heading(authorize));
  await heldUntilChecked('the authorize step photographed');
  button("I've added it").click();
  // Discord may not have described the server yet: then "Check again", now and then.
  const form = await previewForm();
  const rows = all('[data-discord-channel]').map((r) => r.querySelector('.form-label').textContent +
    (r.querySelector('input').checked ? ' on' : ' off') + (r.querySelector('[data-testid="new-channel-tag"]') ? ', new' : '') +
    (r.textContent.includes('Private on Discord') ? ', private' : ''));
  log('the preview shows ' + heading(form) + ': ' + rows.join(' | '));
  await heldUntilChecked('the preview photographed');
  (await until('Start forwarding', () => button('Start forwarding'))).click();
  const done = await until('the forwarding', () => stepIs('configured')?.querySelector('[data-testid="discord-forwarded"]') && stepIs('configured'), 180);
  log('the bridge reads: ' + heading(done) + ' | ' + all('[data-testid="discord-forwarded"] li').map((l) => l.textContent).join(', ') +
    ' | ' + (done.querySelector('[data-testid="discord-history"]')?.textContent ?? '') + ' | failures: ' + (done.querySelector('[data-testid="discord-failures"]')?.textContent ?? 'none'));
  await heldUntilChecked('the forwarding photographed');
  (await until('a link to #general', () => all(`a[href="/groups/${GROUP}/channels/${GENERAL}"]`)[0], 60)).click();
  const row = await until('the Discord message in #general', () => all('[data-testid="message-row"]').find((r) => r.textContent.includes('hello from Discord')), 240);
  log('in #general: ' + row.textContent);
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
place_window "$alice_pid" 1300 860 50 20
step 120 alice 'the start step reads: Add the bridge to your Discord server | ' discord-start
check "the start text quotes Discord's page ($(said 'the start step reads' alice))" \
  grep -qF "Venlox asks the bridge bot for a link to Discord's \"Add to server\" page." <<<"$(said 'the start step reads' alice)"
nudge "$alice_pid" 1300 1290
step 60 alice 'after Add to server: ' discord-waiting
check "Add to server leads to the bridge bot being asked ($(said 'after Add to server' alice))" \
  grep -qE 'after Add to server: (waiting \| Asking the bridge bot… \| The bridge bot answers in #General|authorize)' <<<"$(said 'after Add to server' alice)"
step 240 alice 'moved on by itself to: Add the bot on Discord' discord-authorize
check "the link handler got Discord's authorisation link exactly once ($(links | tr '\n' ' '))" within 30 authorized_once
check "and had the bot added to Crew HQ" \
  test "$(discord_control /_test/discord/world | jq -r '[.links[] | select(.status == "authorized") | .guild_id] | unique | join(",")')" = 4200
nudge "$alice_pid" 1300 1290
step 120 alice 'the preview shows Crew HQ: ' discord-preview
check "the preview lists General, news and staff as new, staff private and off ($(said 'the preview shows' alice))" \
  grep -qF 'the preview shows Crew HQ: #General on | #news on, new | #staff off, new, private' <<<"$(said 'the preview shows' alice)"
nudge "$alice_pid" 1300 1290
step 180 alice 'the bridge reads: Forwarding Crew HQ' discord-configured
check "forwarding #General and #news with all history, no failures ($(said 'the bridge reads' alice))" \
  grep -qF 'the bridge reads: Forwarding Crew HQ | #General, #news | History: all of it | failures: none' <<<"$(said 'the bridge reads' alice)"
check "the handler still got the authorisation link only once" authorized_once
discord_post() {  # discord_post <channel> <message id> <content> [<author id> <username> <name>]
  discord_control /_test/discord/post -H 'content-type: application/json' --data-binary "$(jq -nc \
    --arg c "$1" --arg id "$2" --arg t "$(date -u +%Y-%m-%dT%H:%M:%S+00:00)" --arg text "$3" \
    --arg author "${4:-5001}" --arg username "${5:-dana}" --arg name "${6:-Dana on Discord}" '{guild_id: "4200", channel_id: $c, message: {id: $id,
      author: {id: $author, username: $username, global_name: $name, bot: false}, content: $text, timestamp: $t}}')"
}
discord_post 4211 7002 "hello from Discord" >/dev/null
nudge "$alice_pid" 1300 1290
step 240 alice 'in #general: ' discord-forwarded-message
check "alice's page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/alice.out' '$work/alice.err'"
end_window "$alice_pid"
window_pid=

# Another Discord author, whom nobody claims: bob is offered to claim these messages too.
discord_post 4211 7003 "hi from Erin" 5002 erin "Erin on Discord" >/dev/null

# ---- bob claims Dana's messages as his own Discord account ----
discord_control /_test/discord/claim-as -H 'content-type: application/json' --data-binary '{"discord_user_id":"5001"}' >/dev/null
{ page_script_helpers
  menu_page_helpers
  printf 'const GROUP = "%s", GENERAL = "%s";\n' "$group" "$general"
  cat <<'JS'
const rowSaying = (words) => all('[data-testid="message-row"]').find((r) => r.textContent.includes(words));
const authorOf = (row) => row.querySelector('.message-author')?.textContent ?? '';
// A row's "More actions" menu, opened; its entries' texts.
async function menuOf(row) {
  row.querySelector('[data-nav="more"]').click();
  const menu = await until('the menu of a row', () => row.querySelector('[role="menu"]'), 30);
  return [...menu.querySelectorAll('[role="menuitem"]')];
}
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  (await menuEntry('Groups')).click();
  (await menuEntry('Crew')).click();
  await menuEntry('Your Discord messages');
  log("bob's group entries: " + all('[role="menuitem"] .kb-menu-label').map((l) => l.textContent).join(', '));
  (await menuEntry('Your Discord messages')).click();
  const page = await until('the claims page', () => document.querySelector('[data-testid="discord-claims"]'), 60);
  const empty = await until('the claims read', () => document.querySelector('[data-testid="discord-no-claims"]'), 60);
  log('the claims page reads: ' + page.querySelector('h2').textContent + ' | ' + empty.textContent);
  await heldUntilChecked('the claims page photographed');
  (await until('Sign in with Discord', () => button('Sign in with Discord'))).click();
  const claimed = await until('the claim', () => document.querySelector('[data-testid="discord-claimed"]') || document.querySelector('[data-testid="form-error"]'), 120);
  const own = await until('bob\'s row', () => all('[data-claim]').find((r) => r.textContent.includes('(you)')), 60);
  log('after signing in: ' + claimed.textContent + ' | ' + own.textContent);
  const me = own.textContent.split(' (you)')[0];
  await heldUntilChecked('the claim photographed');
  // In #General, Dana's forwarded message now carries bob's name; Erin's offers the claim.
  (await until('a link to #general', () => all(`a[href="/groups/${GROUP}/channels/${GENERAL}"]`)[0], 60)).click();
  const dana = await until('the claimed Discord message in #general', () => rowSaying('hello from Discord'), 240);
  await until("bob's name on the claimed message", () => authorOf(dana) === me, 60);
  const erin = await until("Erin's Discord message in #general", () => rowSaying('hi from Erin'), 240);
  const danaMenu = (await menuOf(dana)).map((b) => b.textContent);
  document.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  log('in #general: ' + authorOf(dana) + ' (claimer ' + me + ') | tooltip: ' + dana.querySelector('.badge-source').title.replaceAll('\n', ' / ') +
    ' | its menu: ' + danaMenu.join(', ') + ' | beside it: ' + authorOf(erin) + ' | tooltip: ' + erin.querySelector('.badge-source').title.replaceAll('\n', ' / '));
  await heldUntilChecked('the claimed message photographed');
  const erinMenu = await menuOf(erin);
  log("Erin's menu: " + erinMenu.map((b) => b.textContent).join(', '));
  await heldUntilChecked("Erin's menu photographed");
  const claim = erinMenu.find((b) => b.textContent === 'Claim your messages');
  if (!claim) throw new Error("no claim in Erin's menu");
  claim.click();
  const erinPage = await until('the claims page for Erin', () => document.querySelector('[data-testid="discord-claims"]'), 60);
  // The window's router keeps its address in memory: the page says what it was opened for.
  log('the claim opens ' + document.querySelector('[data-testid="breadcrumbs"]').textContent + ' with channel ' + erinPage.dataset.conversation + ' and author ' + erinPage.dataset.author +
    ' | ' + erinPage.querySelector('h2').textContent + ' | ' + (erinPage.textContent.includes('is already claimed by') ? 'held' : 'free'));
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/bob.js"
DISPLAY=$display xdotool mousemove 900 400
window_data=$bob_data open_unlocked_window "$work/bob" / "$work/home-bob" VENLOX_DEV_SCRIPT="$work/bob.js"
bob_pid=$window_pid
place_window "$bob_pid" 1300 860 50 20
step 60 bob "bob's group entries: "
entries=$(said "bob's group entries" bob)
check "bob, a member, is offered his Discord messages and not the bridge ($entries)" \
  bash -c 'grep -q "Your Discord messages" <<<"$1" && ! grep -q "Bring in a Discord server" <<<"$1"' _ "$entries"
step 60 bob 'the claims page reads: Claim your Discord messages | No one has claimed their Discord messages yet.' discord-claims
nudge "$bob_pid" 1300 1290
step 120 bob 'after signing in: ' discord-claimed
check "bob's claim shows its line and his row ($(said 'after signing in' bob))" \
  grep -qE 'after signing in: Claimed\. Messages forwarded from your Discord account now show your name\. \| .*\(you\) Discord account 5001' <<<"$(said 'after signing in' bob)"
check "the handler took the relay's sign-in and went back to the program ($(links | tail -1))" \
  grep -q "^fetched $VENLOX_DISCORD_RELAY_URL/claim/start" <<<"$(links)"
nudge "$bob_pid" 1300 1290
step 300 bob 'in #general: ' discord-claimed-message
seen=$(said 'in #general' bob)
claimer=$(sed -E 's/.*\(claimer ([^)]*)\).*/\1/' <<<"$seen")
check "Dana's forwarded message shows bob's name, its badge says as whom, and it offers no claim to him ($seen)" \
  bash -c 'grep -qE "^\[check\] in #general: (.+) \(claimer \1\) \| tooltip: Forwarded from Discord by .* / From Discord as Dana on Discord / @dana on Discord \| its menu: " <<<"$1" &&
    ! grep -q "its menu: [^|]*Claim your messages" <<<"$1"' _ "$seen"
check "the claimer is bob, not Dana ($claimer)" bash -c 'test -n "$1" && test "$1" != "Dana on Discord"' _ "$claimer"
check "Erin's message keeps her name and no claimed line ($seen)" \
  bash -c 'grep -qE "\| beside it: Erin on Discord \| tooltip: Forwarded from Discord by .* / @erin on Discord$" <<<"$1" &&
    ! grep -q "beside it:.*From Discord as" <<<"$1"' _ "$seen"
nudge "$bob_pid" 1300 1290
step 60 bob "Erin's menu: " discord-claim-offered
check "Erin's message offers \"Claim your messages\" ($(said "Erin's menu" bob))" grep -q 'Claim your messages' <<<"$(said "Erin's menu" bob)"
nudge "$bob_pid" 1300 1290
step 60 bob 'the claim opens ' discord-claims-for-erin
check "the claim opens the claims page for #General and Erin ($(said 'the claim opens' bob))" \
  grep -qE "the claim opens .*Discord claims with channel $general and author 5002 \| Claim your Discord messages \| free" <<<"$(said 'the claim opens' bob)"
check "bob's page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/bob.out' '$work/bob.err'"
end_window "$bob_pid"
window_pid=
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
