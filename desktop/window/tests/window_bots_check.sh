#!/usr/bin/env bash
# A bot added and looked after from alice's real window under Xvfb, with the stand-in bot host
# beside the testbed. She opens her group, "Bots", "Add a bot", and types the code the host
# printed in lower case with a hyphen; the review says "This bot will run echo" with the trust
# note; she unticks #random, keeps the name and adds the bot; its page shows her approval
# (approval 1) and one Linux host. In #general "/ec" offers "/echo", and "/echo hi" brings the
# bot's "hi"; in #random nothing is offered. The host then runs a build that also contacts
# api.example.org: the bot page asks to approve the update with "New access" on that line, and
# allowing and approving it makes approval 2. Revoking the only host warns that it is the only
# one; deleting the bot leaves "No bots yet.". bob, a plain member, finds no "Bots" entry in
# the group and sees the bot's badge in the member list. Screenshots of the list, the review,
# the bot page, the update and the composer's suggestion.
# Usage: window_bots_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq curl
start_with_bob_in_alice_group
general=$channel
random=$(new_text_channel random)
start_bothost
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid" "${alice_pid:-}" "${bob_pid:-}"; stop_jobs "$xvfb_pid"; keep_logs; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" "$work/home-bob" && chmod 700 "$work/run"

pair=$(bothost_control /_test/bothost/pair -H 'content-type: application/json' --data-binary '{"app":"echo"}')
code=$(jq -r .code <<<"$pair")
check "the bot host prints an eight-character code ($pair)" grep -Eq '^[0-9A-HJKMNP-TV-Z]{8}$' <<<"$code"
lower=$(tr 'A-Z' 'a-z' <<<"$code")
typed_code="${lower:0:4}-${lower:4}"
# Whether the ", "-joined list in $2 has an entry that is exactly $1.
has_entry() { sed 's/, /\n/g' <<<"$2" | grep -qxF -- "$1"; }
# A member's group menu: read (its Members entry is there) and without a Bots entry.
members_menu() { has_entry Members "$1" && ! has_entry Bots "$1"; }
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }
# Keys typed into the window that has the keyboard, as a person types them.
keys() { DISPLAY=$display xdotool windowfocus --sync "$(shown_window_of "$1")" type --delay 120 "$2"; }
key() { DISPLAY=$display xdotool windowfocus --sync "$(shown_window_of "$1")" key "$2"; }

{ page_script_helpers
  printf 'const GROUP = "%s", GENERAL = "%s", RANDOM = "%s";\n' "$group" "$general" "$random"
  cat <<'JS'
const menuEntry = (label) => until('the menu entry ' + label, () => all('[role="menuitem"]').find((m) => m.querySelector('.kb-menu-label')?.textContent === label));
const button = (t) => all('button').find((b) => b.textContent.trim() === t && !b.disabled);
const anyButton = (t) => all('button').find((b) => b.textContent.trim() === t);
const within = (sel) => document.querySelector(sel);
const open = (href) => until('a link to ' + href, () => all(`a[href="${href}"]`)[0], 60).then((a) => a.click());
const composer = () => within('[data-testid="composer-input"]');
(async () => {
  await until('the main layout', () => within('[data-testid="main-layout"]'), 120);
  // From the home menu, as a person goes: Groups, the group, Bots.
  (await menuEntry('Groups')).click();
  (await menuEntry('Crew')).click();
  (await menuEntry('Bots')).click();
  log('the list reads: ' + (await until('the empty list', () => within('[data-testid="no-bots"]'))).textContent);
  (await until('the add button', () => button('Add a bot'))).click();
  const code = await until('the code field', () => within('input[name="code"]'));
  code.focus();
  log('the code field has the focus');
  await until('eight characters in the field', () => code.value.length === 8, 60);
  log('the field holds ' + code.value);
  button('Continue').click();
  const review = await until('the review', () => within('[data-testid="review-bot"]'), 60);
  log('the review reads: ' + review.querySelector('h2').textContent + ' | trust note: ' + !!within('[data-testid="trust-note"]'));
  const random = all('[data-testid="access-editor"] label').find((l) => l.textContent === '#random');
  random.querySelector('input').click();
  await until('#random unticked', () => !random.querySelector('input').checked);
  log('left on: ' + all('[data-testid="access-editor"] label').filter((l) => l.querySelector('input[type="checkbox"]:checked')).map((l) => l.textContent).join(', ') +
    ' | the name: ' + within('input[name="displayName"]').value);
  review.querySelector('h2').scrollIntoView();
  await heldUntilChecked('the review photographed');
  button('Add bot').click();
  const approvedBy = await until('the approval on the bot page', () => within('[data-testid="approved-by"]'), 180);
  const hosts = () => all('[data-testid="bot-hosts"] li').map((li) => li.textContent);
  await until('one host', () => hosts().length === 1);
  log('the bot page reads: ' + approvedBy.textContent + ' | hosts: ' + hosts().join(' | '));
  await heldUntilChecked('the bot page photographed');

  await open(`/groups/${GROUP}/channels/${GENERAL}`);
  const input = await until('the composer of #general', () => composer());
  input.focus();
  log('the composer of #general has the focus');
  await until('/ec typed', () => composer().value === '/ec');
  await until('the suggestion of /echo', () => all('[data-testid="suggestions"] li').find((li) => li.textContent.startsWith('/echo')), 60);
  log('suggested: ' + all('[data-testid="suggestions"] li').map((li) => li.textContent).join(' | ') + ' for ' + input.value);
  await heldUntilChecked('the suggestion photographed');
  await until('/echo chosen', () => composer().value === '/echo ');
  log('chose ' + JSON.stringify(composer().value));
  const answer = await until('the bot\'s answer', () => all('[data-testid="message-row"] .message-body').find((b) => b.textContent.trim() === 'hi'), 180);
  log('the bot answered: ' + answer.closest('[data-testid="message-row"]').textContent);

  await open(`/groups/${GROUP}/channels/${RANDOM}`);
  // The composer stays in place from one channel to the next; the crumbs say where it is.
  await until('#random open', () => within('[data-testid="breadcrumbs"]')?.textContent.includes('random'));
  composer().focus();
  log('the composer of #random has the focus');
  await until('/ec in #random', () => composer().value === '/ec');
  // The group's commands (the /echo #general offered among them) are read here too, so no
  // suggestion means none is offered in #random, not that none was read yet.
  await until('the group\'s commands read in #random', () => Number(within('[data-testid="composer"]')?.dataset.appCommands) > 0, 60);
  log('in #random the suggestions are: ' + (all('[data-testid="suggestions"] li').map((li) => li.textContent).join(' | ') || 'none'));
  await heldUntilChecked('#random looked at');

  await open(`/groups/${GROUP}`);
  (await menuEntry('Bots')).click();
  const row = await until('the bot in the list', () => all('.bot-row').find((b) => b.textContent.includes('echo')));
  log('the list shows: ' + row.textContent + ' | ' + (button('Add a bot') ? 'Add a bot' : 'no add button'));
  await heldUntilChecked('the list photographed');
  row.click();
  const pending = await until('the update', () => within('[data-testid="pending-app"]'), 180);
  const egress = await until('the egress change', () => pending.querySelector('[data-change="egress:added:api.example.org"]'));
  log('the update reads: ' + pending.querySelector('h2').textContent + ' | ' + egress.textContent);
  egress.scrollIntoView({ block: 'center' });
  await heldUntilChecked('the update photographed');
  egress.querySelector('input[role="switch"]').click();
  await until('the egress host offered', () => all('[data-testid="access-editor"] [data-field="egress-api.example.org"] input:checked')[0]);
  (await until('the approve button', () => button('Approve update'))).click();
  const second = await until('approval 2', () => within('[data-testid="approved-by"]')?.textContent.includes('Approval 2') && within('[data-testid="approved-by"]'), 120);
  log('after the update: ' + second.textContent + ' | pending: ' + !!within('[data-testid="pending-app"]'));
  await heldUntilChecked('bob looked', 400);

  (await until('the revoke button', () => button('Revoke'))).click();
  const ask = await until('the revoke question', () => within('[data-testid="revoke-confirm"]'));
  log('revoking asks: ' + ask.textContent);
  button('Revoke host').click();
  log('after revoking: ' + (await until('no hosts', () => all('[data-testid="bot-hosts"] p').find((p) => p.textContent === 'This bot has no hosts.'), 60)).textContent);
  button('Delete bot').click();
  await until('the delete page', () => within('[data-testid="confirm-page"]'));
  within('[data-testid="confirm-page"] .btn-danger').click();
  log('after deleting: ' + (await until('the empty list', () => within('[data-testid="no-bots"]'), 60)).textContent);
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
place_window "$alice_pid" 1300 860 50 20
step 120 alice 'the list reads: No bots yet.'
step 60 alice 'the code field has the focus'
keys "$alice_pid" "$typed_code"
step 60 alice "the field holds $code"
step 60 alice 'the review reads: This bot will run echo | trust note: true'
step 30 alice 'left on: #general | the name: echo' bots-review
nudge "$alice_pid" 1300 1290
step 180 alice 'the bot page reads: Approved by ' bots-bot-page
bot_line=$(said 'the bot page reads' alice)
check "the bot page names alice's approval 1 and one Linux host ($bot_line)" \
  grep -Eq 'Approved by [^|]+ on [^|]+ · Approval 1 \| hosts: [^|]*Linux · ' <<<"$bot_line"
bot=$(bothost_control /_test/bothost/bots | jq -r --arg r "$(jq -r .request_id <<<"$pair")" '.bots[] | select(.request_id == $r) | .bot_user_id')
check "the host's bot has a user id ($bot)" test -n "$bot" -a "$bot" != null
nudge "$alice_pid" 1300 1290

step 60 alice 'the composer of #general has the focus'
keys "$alice_pid" "/ec"
step 60 alice 'suggested: /echo' composer-suggestion
check "only /echo is offered for /ec ($(said suggested alice))" grep -qE '\] suggested: /echo[^|]* for /ec$' <<<"$(said suggested alice)"
nudge "$alice_pid" 1300 1290
key "$alice_pid" Return
step 30 alice 'chose "/echo "'
keys "$alice_pid" "hi"
key "$alice_pid" Return
step 180 alice 'the bot answered: '
step 60 alice 'the composer of #random has the focus'
keys "$alice_pid" "/ec"
step 30 alice 'in #random the suggestions are: none' composer-random
key "$alice_pid" ctrl+a
key "$alice_pid" BackSpace
nudge "$alice_pid" 1300 1290

step 60 alice 'the list shows: echo @' bots-list
check "the list shows the bot with its one host ($(said 'the list shows' alice))" grep -qE 'the list shows: echo @[^ ]+ · 1 host \| Add a bot$' <<<"$(said 'the list shows' alice)"
nudge "$alice_pid" 1300 1290
# The host's next build also contacts api.example.org.
jq '.version = "1.1.0" | .egress = ["api.example.org"]' "$(dirname "$0")/../../../testdata/bots/echo/venlox-app.json" >"$work/echo-1.1.0.json"
reply=$(bothost_control /_test/bothost/offer-build -H 'content-type: application/json' \
  --data-binary "$(jq -nc --arg b "$bot" --rawfile m "$work/echo-1.1.0.json" '{bot: $b, manifest: $m}')")
check "the host takes the new build ($reply)" jq -e '.ok == true' <<<"$reply"
step 180 alice 'the update reads: Approve the update to echo 1.1.0 | ' bots-update
check "the egress line is marked as new access ($(said 'the update reads' alice))" \
  grep -qF 'Can also contact api.example.orgNew access' <<<"$(said 'the update reads' alice)"
nudge "$alice_pid" 1300 1290
step 120 alice 'after the update: Approved by ' bots-approval-2
check "the update is approval 2 and nothing waits ($(said 'after the update' alice))" \
  grep -qE 'Approval 2 \| pending: false$' <<<"$(said 'after the update' alice)"

# bob, a member, goes to the group as alice did: no "Bots" among its entries, and the bot with its
# badge in the member list. (The window's router starts at home, so no bot address can be
# opened in it directly; what a member is shown there is the browser checks' part.)
{ page_script_helpers
  printf 'const GROUP = "%s", BOT = "%s";\n' "$group" "$bot"
  cat <<'JS'
const menuEntry = (label) => until('the menu entry ' + label, () => [...document.querySelectorAll('[role="menuitem"]')].find((m) => m.querySelector('.kb-menu-label')?.textContent === label));
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  (await menuEntry('Groups')).click();
  (await menuEntry('Crew')).click();
  const members = await menuEntry('Members');
  log('bob\'s group entries: ' + [...document.querySelectorAll('[role="menuitem"] .kb-menu-label')].map((l) => l.textContent).join(', '));
  members.click();
  const row = await until('the bot in the members', () => document.querySelector(`[data-member="${BOT}"]`), 60);
  log('bob sees the bot as: ' + row.textContent);
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/bob.js"
DISPLAY=$display xdotool mousemove 900 400
window_data=$bob_data open_unlocked_window "$work/bob" / "$work/home-bob" VENLOX_DEV_SCRIPT="$work/bob.js"
bob_pid=$window_pid
step 60 bob "bob's group entries: "
entries=$(said "bob's group entries" bob)
entries=${entries#*entries: }
check "a member's group page lists its entries, Members among them and Bots not ($entries)" \
  members_menu "$entries"
step 60 bob 'bob sees the bot as: ' bob-members
check "bob's member list marks the bot ($(said 'bob sees the bot' bob))" grep -qE 'sees the bot as: echo.*Bot' <<<"$(said 'bob sees the bot' bob)"
end_window "$bob_pid"
window_pid=$alice_pid

nudge "$alice_pid" 1300 1290
step 60 alice "revoking asks: Revoke " bots-revoke
check "revoking the only host warns that the bot can't be recovered" \
  grep -qF "This is the bot's only host. Once it is revoked the bot can't be recovered" <<<"$(said 'revoking asks' alice)"
step 60 alice 'after revoking: This bot has no hosts.'
step 60 alice 'after deleting: No bots yet.' bots-deleted
check "alice's page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/alice.out' '$work/alice.err' '$work/bob.out' '$work/bob.err'"

end_window "$alice_pid"
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
