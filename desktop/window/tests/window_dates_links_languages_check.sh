#!/usr/bin/env bash
# What a reader meets in alice's real window under Xvfb after she imports a Telegram export of
# 2023 and reads her group in Arabic:
#  - the import's invite link starts with the testbed's own address (the server the window talks
#    to), and bob joins the imported group by that very link;
#  - a replayed message of 2023 shows its year beside its day and time;
#  - in Arabic, an English message of her group "Crew" starts beside its author on the right,
#    and a reply quoting "/discord" keeps the slash in front of the word.
# Screenshots: the chooser, the import's result with its link, the replayed channel and the
# Arabic conversation.
# Usage: window_dates_links_languages_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
source "$(dirname "$0")/../../../tools/tests/telegram_forum_export.sh"
need_tools Xvfb xdotool xwd convert dbus-run-session jq
start_with_alice_group
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
forum=$work/home-alice/exports/forum  # typed from alice's home in her chooser
write_forum "$forum" "Forum Crew"
# In "Crew": a command-like message, a reply quoting it and an English sentence.
mapfile -t sent < <(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"/discord\",\"attachments\":[]}")
quoted=$(jq -r .ok.id <<<"${sent[0]}")
check "alice sends \"/discord\" (${sent[0]:0:120})" test -n "$quoted" -a "$quoted" != null
mapfile -t sent < <(batch_as "$alice_data" "$alice" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"that is how the bridge starts\",\"replyToId\":\"$quoted\",\"attachments\":[]}" \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"see you at the meeting\",\"attachments\":[]}")
check "alice sends the reply and the English sentence" test "$(grep -c '"ok"' < <(printf '%s\n' "${sent[@]}"))" -eq 2
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid" "${alice_pid:-}"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" && chmod 700 "$work/run"

said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }
server_origin="https://127.0.0.1:$https_port"

{ page_script_helpers
  printf 'const CREW_CHANNEL = "/groups/%s/channels/%s";\n' "$group" "$channel"
  cat <<'JS'
const frames = () => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
const button = (t) => all('button').find((b) => b.textContent.trim() === t);
const link = (href) => document.querySelector('a[href="' + href + '"]');
const clickLink = async (what, href) => (await until(what, () => link(href), 60)).click();
const rowWith = (words) => all('[data-testid="message-row"]').find((r) => r.querySelector('.message-text')?.textContent === words);
// Where a piece of a text node is drawn.
const drawnAt = (node, from, to) => {
  const range = document.createRange();
  range.setStart(node, from);
  range.setEnd(node, to);
  return range.getBoundingClientRect();
};
const textNodeOf = (el) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  return walker.nextNode();
};
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
  const field = await until('the quick switcher', () => document.querySelector('[data-testid="quick-switcher"] input'));
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'import');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  (await until('the import entry of the switcher', () => all('[data-testid="quick-switcher"] li').find((li) => li.textContent.includes('/groups/import')))).click();
  (await until('the Telegram choice', () => all('[role="radio"]').find((b) => b.textContent === 'Telegram'))).click();
  (await until('the result.json button', () => button('Choose result.json…'))).click();
  log('asked for the export');
  await until('the plan', () => document.querySelector('[data-testid="import-plan"]'), 120);
  button('Import').click();
  await until('the result', () => document.querySelector('[data-testid="import-result"], [data-testid="form-error"]'), 180);
  const url = await until('the invite link', () => document.querySelector('[data-testid="created-link-url"]'), 60);
  url.scrollIntoView({ block: 'center' });
  await frames();
  log('the invite link reads ' + url.textContent);
  await heldUntilChecked('the link photographed and used');
  (await until('the history button', () => button('Import messages'))).click();
  await until('the end of the replay', () => document.querySelector('[data-testid="import-history-end"]'), 300);
  log('the replay ended');
  const groupId = (await until('the imported group in the sidebar', () => all('a[href^="/groups/"]').map((a) => a.getAttribute('href').split('/')[2]).find((id) => id && !CREW_CHANNEL.includes(id)))).toString();
  const general = await until('the imported #general', () => all(`a[href^="/groups/${groupId}/channels/"]`).find((a) => a.textContent.includes('general')));
  general.click();
  const replayed = await until('"hello all" replayed', () => rowWith('hello all'), 60);
  await frames();
  log('"hello all" is dated ' + replayed.querySelector('.message-time').textContent.trim());
  await heldUntilChecked('the replayed channel photographed');

  // Arabic, chosen on the language page as a user does.
  await clickLink('the Preferences entry', '/preferences');
  await clickLink('the Language entry', '/preferences/language');
  (await until('the Arabic entry', () => all('[role="menuitem"]').find((i) => i.querySelector('.kb-menu-label')?.textContent.trim() === 'العربية'), 30)).click();
  await until('Arabic made current', () => document.documentElement.lang === 'ar' && document.documentElement.dir === 'rtl', 30);
  await clickLink('Crew in the sidebar', CREW_CHANNEL);
  const english = await until('the English sentence', () => rowWith('see you at the meeting'), 60);
  const reply = await until('the reply', () => all('[data-testid="reply-preview"]').find((r) => r.textContent.includes('discord')), 60);
  await frames();
  // The row's text column begins on the right, where the author's name stands above it.
  const column = english.querySelector('.message-text').getBoundingClientRect();
  const words = drawnAt(textNodeOf(english.querySelector('.message-text')), 0, 'see you at the meeting'.length);
  log('the English sentence starts ' + Math.round(column.right - words.right) + ' px from the right edge of its column');
  const quotedNode = textNodeOf(reply.querySelector('.reply-text'));
  const offset = quotedNode.textContent.indexOf('/discord');
  const slash = drawnAt(quotedNode, offset, offset + 1);
  const word = drawnAt(quotedNode, offset + 1, offset + '/discord'.length);
  log('the quoted "/discord" draws its slash ' + (slash.right <= word.left + 1 ? 'before' : 'after') + ' the word');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
place_window "$alice_pid" 1300 860 50 20
step 120 alice 'asked for the export'
failures_before_chooser=$failures
check "the chooser takes the export's result.json" type_into_chooser 'Choose the Telegram export' "$forum/result.json" dates-chooser "$work/home-alice"
# Every later step follows from the import.
end_if_failed_since "$failures_before_chooser" dates-chooser-missing alice
step 240 alice 'the invite link reads ' dates-invite-link
link_line=$(said 'the invite link reads' alice)
invite_url=${link_line#\[check\] the invite link reads }
check "the import's invite link is the testbed's own ($invite_url)" grep -qE "^${server_origin//./\\.}/invite/[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]{43}$" <<<"$invite_url"
imported=$(control /_test/ds/world | jq -r '[.groups[] | select(.group.name == "Forum Crew") | .group.id][0]')
redeemed=$(batch_as "$bob_data" "$bob" "redeem_group_invite_link {\"token\":\"$invite_url\",\"userId\":\"$bob\"}")
check "bob joins the imported group by that link (${redeemed:0:160})" \
  test "$(jq -r '.ok.group_id // empty' <<<"$redeemed")" = "$imported"
check "the testbed counts bob among the group's members" \
  test "$(control /_test/ds/world | jq --arg g "$imported" --arg b "$bob" '[.groups[] | select(.group.id == $g) | .members[]? | select(.user_id == $b)] | length')" -ge 1
nudge "$alice_pid" 1300 1290
step 300 alice 'the replay ended'
step 120 alice '"hello all" is dated ' dates-replayed-year
dated=$(said '"hello all" is dated' alice)
check "a replayed message of 2023 names its year ($dated)" grep -qE 'Nov 14, 2023' <<<"$dated"
nudge "$alice_pid" 1300 1290
step 120 alice 'the quoted "/discord" draws its slash ' dates-arabic-conversation
gap=$(said 'the English sentence starts' alice | grep -o -- '-\?[0-9]* px' | grep -o -- '-\?[0-9]*')
check "in Arabic the English sentence starts on the right, on its author's side ($(said 'the English sentence starts' alice))" \
  test -n "$gap" -a "${gap:-999}" -ge -2 -a "${gap:-999}" -le 24
check "in Arabic the quoted \"/discord\" keeps its slash in front" logged alice '\[check\] the quoted "/discord" draws its slash before the word'
cp "$work/alice.out" "$work/alice.err" "$shots/" 2>/dev/null
end_window "$alice_pid"
alice_pid=
echo "$failures failure(s)"
test "$failures" -eq 0
