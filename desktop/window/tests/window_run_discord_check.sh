#!/usr/bin/env bash
# The Discord server the run command puts on its stand-in Discord relay, brought into alice's group
# from her real window under Xvfb: the relay and its server started as scripts/run.sh starts them
# (scripts/run_discord.py seed with testdata/discord/run-server.json), the stand-in bot host
# running the group's bridge bot, the window's web links through the check's link handler.
# First Discord's page ends without the bot (the relay's authorize-fail control): after "I've
# added it" the page says so in its own words (not that the relay is out of reach), never
# "Waiting for Discord…", and "Start over" leads back to the start. Then Start, Authorize, Preview ("Crew on Discord": #general and
# #plans under Crew, the voice channel lounge not offered) and "Start forwarding": the server's
# first messages arrive in the group's new #general of Crew, and so does a message posted with the
# run's post command (scripts/run_discord.py post). Screenshots of each step.
# Usage: window_run_discord_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
source "$(dirname "$0")/window_shots_start.sh" "$@"
need_tools Xvfb xdotool xwd convert dbus-run-session jq curl python3
tree=$(cd "$(dirname "$0")/../../.." && pwd)
start_with_bob_in_alice_group
general=$channel
start_discord_relay
check "the run's Discord server is put on the relay as the run puts it" \
  python3 "$tree/scripts/run_discord.py" seed "$VENLOX_DISCORD_RELAY_URL" "$work/testbed/cert.pem" "$tree/testdata/discord/run-server.json"
check "its first messages are posted once, however often the run starts" bash -c '
  python3 "$1/scripts/run_discord.py" seed "$VENLOX_DISCORD_RELAY_URL" "$2/cert.pem" "$1/testdata/discord/run-server.json" &&
  test "$(curl -sS --cacert "$2/cert.pem" "$VENLOX_DISCORD_RELAY_URL/_test/discord/world" | jq "[.messages[] | select(.guild_id == \"7700\")] | length")" = 4' _ "$tree" "$work/testbed"
start_bothost
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid" "${alice_pid:-}"; stop_jobs "$xvfb_pid"; keep_logs; cp "$work/links/links.log" "$shots/logs/" 2>/dev/null; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home-alice" && chmod 700 "$work/run"
start_bridge_bot "$general"
use_url_handler
links() { cat "$work/links/links.log" 2>/dev/null; }
authorized() { test "$(links | grep -c '^authorized ')" = "$1"; }
said() { grep -aho "\[check\] $1.*" "$work/$2.out" "$work/$2.err" | head -1; }
# Discord's page ends without the bot the first time.
check "the next authorisation is set to fail" \
  test "$(discord_control /_test/discord/authorize-fail -H 'content-type: application/json' --data-binary '{"error":"access_denied"}' | jq -r .ok)" = true

{ page_script_helpers
  menu_page_helpers
  discord_page_helpers
  printf 'const GROUP = "%s", GENERAL = "%s";\n' "$group" "$general"
  cat <<'JS'
// From the start step, "Add to server", then "I've added it" once the bot answered with the link.
async function addAndConfirm(what) {
  await until(what + ': the start step', () => stepIs('start'), 60);
  (await until('Add to server', () => button('Add to server'))).click();
  const authorize = await until(what + ': the authorize step', () => stepIs('authorize'), 240);
  log(what + ': ' + heading(authorize));
  await heldUntilChecked(what + ': the authorize step photographed');
  button("I've added it").click();
}
(async () => {
  await until('the main layout', () => document.querySelector('[data-testid="main-layout"]'), 120);
  (await menuEntry('Groups')).click();
  (await menuEntry('Crew')).click();
  (await menuEntry('Bring in a Discord server')).click();
  await addAndConfirm('refused');
  const failed = await until('the refusal on the page', () => document.querySelector('[data-testid="discord-preview-failed"]') ||
    (document.querySelector('[data-testid="discord-preview"]') && 'a preview'), 120);
  if (failed === 'a preview') throw new Error('the preview came although Discord ended without the bot');
  log('the refusal reads: ' + (failed.querySelector('[data-testid="form-error"]')?.textContent ?? '') +
    ' | waiting shown: ' + text().includes('Waiting for Discord') + ' | start over: ' + Boolean(button('Start over')));
  await heldUntilChecked('the refusal photographed');
  button('Start over').click();
  await addAndConfirm('added');
  const form = await previewForm();
  const rows = all('[data-discord-channel]').map((r) => r.closest('[data-category]').dataset.category + '/' +
    r.querySelector('.form-label').textContent + (r.querySelector('input').checked ? ' on' : ' off') +
    (r.querySelector('[data-testid="new-channel-tag"]') ? ', new' : ''));
  log('the preview shows ' + heading(form) + ': ' + rows.join(' | '));
  await heldUntilChecked('the preview photographed');
  (await until('Start forwarding', () => button('Start forwarding'))).click();
  const done = await until('the forwarding', () => stepIs('configured')?.querySelector('[data-testid="discord-forwarded"]') && stepIs('configured'), 180);
  log('the bridge reads: ' + heading(done) + ' | ' + all('[data-testid="discord-forwarded"] li').map((l) => l.textContent).join(', ') +
    ' | failures: ' + (done.querySelector('[data-testid="discord-failures"]')?.textContent ?? 'none'));
  await heldUntilChecked('the forwarding photographed');
  // The new #general of Crew, not the group's own #general.
  const link = await until('a link to the new #general', () => all(`a[href^="/groups/${GROUP}/channels/"]`).find((a) =>
    !a.getAttribute('href').endsWith('/' + GENERAL) && a.textContent.includes('general')), 120);
  link.click();
  const first = await until("the server's first message in #general", () => all('[data-testid="message-row"]').find((r) => r.textContent.includes("Who's in for Saturday?")), 300);
  log('in the new #general: ' + first.textContent);
  await heldUntilChecked('the first messages photographed');
  const posted = await until('the posted message in #general', () => all('[data-testid="message-row"]').find((r) => r.textContent.includes('posted from the run')), 300);
  log('then: ' + posted.textContent);
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

window_data=$alice_data open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
alice_pid=$window_pid
place_window "$alice_pid" 1300 860 50 20
step 300 alice 'refused: Add the bot on Discord' discord-refused-authorize
check "the link handler had Discord's page end without the bot" within 30 authorized 1
nudge "$alice_pid" 1300 1290
step 120 alice 'the refusal reads: ' discord-refused
refusal=$(said 'the refusal reads' alice)
check "the page says that the bot was not added, does not wait, and offers Start over ($refusal)" \
  grep -qxF "[check] the refusal reads: The bot wasn't added on Discord's page, so the server can't be brought in. Start over to try again. | waiting shown: false | start over: true" <<<"$refusal"
check "the relay answers the refused link with the reason" \
  test "$(discord_control /_test/discord/world | jq -r '[.links[] | select(.status == "refused") | .refusal.error] | join(",")')" = access_denied
nudge "$alice_pid" 1300 1290
step 300 alice 'added: Add the bot on Discord' discord-authorize
check "the handler had the bot added on the second setup's link" within 30 authorized 2
nudge "$alice_pid" 1300 1290
step 120 alice 'the preview shows Crew on Discord: ' discord-preview
check "the preview lists #general and #plans of Crew as new, and not the voice channel ($(said 'the preview shows' alice))" \
  grep -qF 'the preview shows Crew on Discord: Crew/#general on, new | Crew/#plans on, new' <<<"$(said 'the preview shows' alice)"
nudge "$alice_pid" 1300 1290
step 180 alice 'the bridge reads: Forwarding Crew on Discord' discord-configured
check "forwarding #general and #plans, no failures ($(said 'the bridge reads' alice))" \
  grep -qF 'the bridge reads: Forwarding Crew on Discord | #general, #plans | failures: none' <<<"$(said 'the bridge reads' alice)"
nudge "$alice_pid" 1300 1290
step 300 alice 'in the new #general: ' discord-first-messages
check "Dana's first message came in under her Discord name ($(said 'in the new #general' alice))" \
  grep -qF 'Dana on Discord' <<<"$(said 'in the new #general' alice)"
check "the run's post command writes on the server" bash -c \
  'VENLOX_TESTBED_DIR="$1" python3 "$2/scripts/run_discord.py" post --as erin "posted from the run" | grep -q "^posted as erin in #general"' _ "$work/testbed" "$tree"
nudge "$alice_pid" 1300 1290
step 300 alice 'then: ' discord-posted
check "Erin's posted message arrived in the group ($(said 'then' alice))" grep -qF 'Erin on Discord' <<<"$(said 'then' alice)"
check "alice's page script did not stop" bash -c "! grep -qh '\[check\] stopped' '$work/alice.out' '$work/alice.err'"
end_window "$alice_pid"
window_pid=
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
