#!/usr/bin/env bash
# The Discord bridge's setup through the headless runner, with the stand-in relay and a bridge
# bot on the stand-in host (created through the bot commands, granted #general): the relay's
# health decides `discord_bridge_available` (false, with its log line, while it is stopped);
# only an admin may begin, only in a channel the bot reads; a begin posts the setup command
# (" dev" off the default deployment), the bot opens a link at the relay and replies with
# Discord's authorisation link, and the status keeps its ids. The verifier never leaves the
# device except in a request body: no path, query or header the relay saw, and no log line,
# holds it. alice's process killed with -9 after the status stored the link: the restarted one
# answers the same link, and a new begin starts a new setup. The link handler installed for
# the program, opened as the desktop opens a link, has the bot added on Discord's page. A
# command whose link the relay refuses is given up after one ask, and the next one answered.
# Usage: invoke_discord_bridge_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group
general=$channel
random=$(new_text_channel random)
start_discord_relay
discord_control /_test/discord/seed -H 'content-type: application/json' --data-binary \
  '{"guilds":[{"guild":{"id":"4100","name":"Crew on Discord"},"channels":[{"id":"4101","name":"general","type":0}]}]}' >/dev/null
start_bothost
host_bot() { bothost_control /_test/bothost/bots | jq -c --arg r "$1" '.bots[] | select(.request_id == $r)'; }

# ---- the bridge bot, created through the bot commands with #general granted ----
pairing=$(bothost_control /_test/bothost/pair -H 'content-type: application/json' --data-binary '{"app":"discord-bridge"}')
code=$(jq -r .code <<<"$pairing")
request=$(jq -r .request_id <<<"$pairing")
reply=$(batch_as "$alice_data" "$alice" "preview_bot_pairing {\"groupId\":\"$group\",\"code\":\"$code\"}")
check "alice's preview shows the discord-bridge App (${reply:0:200})" \
  test "$(jq -r .ok.app.manifest.name <<<"$reply")" = discord-bridge
input=$(jq -nc --arg g "$group" --arg c "$code" --arg a "$(jq -r .ok.app.appHash <<<"$reply")" \
  --arg m "$(jq -r .ok.app.manifestHash <<<"$reply")" --arg ch "$general" \
  '{input: {groupId: $g, code: $c, displayName: "Bridge", appHash: $a, manifestHash: $m,
            grants: {channels: [{id: $ch, name: "general"}], history: 0, events: ["created"]}}}')
reply=$(batch_as "$alice_data" "$alice" "create_bot $input")
bot=$(jq -r .ok.userId <<<"$reply")
[ -n "$bot" ] && [ "$bot" != null ] || stop_check "create_bot did not make the bridge bot: ${reply:0:300}"
running() { test "$(host_bot "$request" | jq -r .report.state)" = running; }
check "the host runs the bridge App under alice's approval" within 90 running

# ---- availability ----
available() { batch_as "$alice_data" "$alice" 'discord_bridge_available {}' | jq -c .ok; }
check "discord_bridge_available is true while the relay answers" test "$(available)" = true
stop_discord_relay
: >"$batch_err"
check "and false while it is stopped" test "$(available)" = false
check "with its log line" grep -q '\[discord_bridge\] relay not available; the setup entry stays hidden' "$batch_err"
start_discord_relay
check "true again once it is back on its kept port" test "$(available)" = true

# ---- who may begin, and where ----
begin() { batch_as "$1" "$2" "discord_bridge_begin {\"groupId\":\"$group\",\"channelId\":\"$3\"}"; }
reply=$(begin "$bob_data" "$bob" "$general")
check "bob, a member, may not begin (${reply:0:200})" \
  test "$(jq -r .error <<<"$reply")" = "core_error:group_admin_only: only group admins can bring in a Discord server"
reply=$(begin "$alice_data" "$alice" "$random")
check "alice may not begin in #random, which the bot does not read (${reply:0:200})" \
  test "$(jq -r .error <<<"$reply")" = "core_error:channel_gone: channel not found"
messages() {  # messages <data> <user>: #general as <user> reads it after taking in what arrived
  batch_as "$1" "$2" "ingest_channel_envelopes {\"userId\":\"$2\",\"channelId\":\"$general\"}" \
    "read_channel_messages {\"channelId\":\"$general\",\"limit\":100}" | tail -n 1
}
check "nothing was posted for those (#general holds no setup command)" \
  test "$(messages "$alice_data" "$alice" | jq '[.ok.messages[] | select(.content | startswith("/discord"))] | length')" = 0

# ---- the setup ----
reply=$(begin "$alice_data" "$alice" "$general")
check "alice's begin in #general answers waiting_for_bot (${reply:0:300})" \
  test "$(jq -r .ok.state <<<"$reply")" = waiting_for_bot
command_id=$(jq -r .ok.commandMessageId <<<"$reply")
command=$(messages "$alice_data" "$alice" | jq -r --arg id "$command_id" '.ok.messages[] | select(.id == $id) | .content')
check "#general holds the command, ending \" dev\" off the default deployment ($command)" \
  grep -Eq '^/discord @[^ ]+ link [A-Za-z0-9_-]{43} dev$' <<<"$command"
challenge=$(cut -d' ' -f4 <<<"$command")
status() { batch_as "$alice_data" "$alice" "discord_bridge_status {\"groupId\":\"$group\"}" | tail -n 1; }
replied() { messages "$alice_data" "$alice" | jq -e --arg b "$bot" --arg id "$command_id" \
  '[.ok.messages[] | select(.sender_id == $b and .reply_to_id == $id)] | length > 0' >/dev/null; }
check "the bot's reply to the command reaches alice within 90 s" until_seconds 90 replied
# The status that finds the link runs in a process that is then killed with -9.
open_unlocked_batch "$alice_data" "$alice"
reply=$(say "discord_bridge_status {\"groupId\":\"$group\"}")
kill -9 "$BATCH_PID"; wait "$BATCH_PID" 2>/dev/null
check "the status answers ready_to_authorize with the bot (${reply:0:400})" \
  test "$(jq -c '[.ok.session.state, .ok.bot.userId]' <<<"$reply")" = "[\"ready_to_authorize\",\"$bot\"]"
link_id=$(jq -r .ok.session.linkId <<<"$reply")
authorize_url=$(jq -r .ok.session.authorizeUrl <<<"$reply")
check "with Discord's authorisation link ($authorize_url)" \
  grep -q '^https://discord\.com/oauth2/authorize?' <<<"$authorize_url"
check "whose state names the bot's installation and the link $link_id" \
  grep -q "state=$bot\.$link_id\$" <<<"$authorize_url"
relay_link() { discord_control /_test/discord/world | jq -c --arg l "$link_id" '.links[] | select(.id == $l)'; }
check "the relay holds that link for the command's challenge, as a dev link ($(relay_link))" \
  test "$(relay_link | jq -c '[.challenge, .dev, .status]')" = "[\"$challenge\",true,\"pending\"]"
same_link() { [ -n "$link_id" ] && [ "$link_id" != null ] && test "$(status | jq -r .ok.session.linkId)" = "$link_id"; }
check "after the kill -9 the status answers the same link" same_link

# ---- the verifier stays in bodies ----
discord_control /_test/discord/requests >"$work/relay-requests.json"
find "$work" \( -name '*.err' -o -name '*.log' \) -type f -exec cat {} + >"$work/all-logs.txt" 2>/dev/null
verifier_shown() {  # whether a 43-character token of <file> (outside bodies for the relay log) is a verifier of <challenge>
  python3 - "$1" "$2" "$3" <<'PY'
import base64, hashlib, json, re, sys
path, challenge, kind = sys.argv[1:4]
if len(challenge) != 43:
    sys.exit(0)  # without the command's challenge nothing could be ruled out
if kind == "relay":
    texts = [r["path"] + " " + r["query"] + " " + json.dumps(r["headers"]) for r in json.load(open(path))["requests"]]
else:
    texts = [open(path, errors="replace").read()]
for text in texts:
    for token in re.findall(r"[A-Za-z0-9_-]{43}", text):
        if base64.urlsafe_b64encode(hashlib.sha256(token.encode()).digest()).decode().rstrip("=") == challenge:
            sys.exit(0)
sys.exit(1)
PY
}
not() { ! "$@"; }
check "no path, query or header the relay saw holds the verifier" not verifier_shown "$work/relay-requests.json" "$challenge" relay
check "no log line holds it" not verifier_shown "$work/all-logs.txt" "$challenge" log

# ---- the browser of a check: the authorisation page becomes the relay's ----
# Opened as the desktop opens a link, through the handler installed for the program (in a
# subshell, so the commands after this keep their own settings).
open_link() { (use_url_handler && gio open "$1"); }
noted() { test "$(cut -d' ' -f1 "$work/links/links.log" 2>/dev/null | tr '\n' ' ')" = "$1"; }
open_link "$authorize_url"
check "the installed link handler takes the authorisation link" within 30 noted "authorized "
check "and has the bot added to the first seeded server ($(relay_link))" \
  test "$(relay_link | jq -c '[.status, .guild_id]')" = '["authorized","4100"]'
open_link https://example.com/
check "and refuses a link that leaves the machine, noting it" within 30 noted "authorized refused "

# ---- a new begin ----
reply=$(begin "$alice_data" "$alice" "$general")
check "a new begin answers waiting_for_bot with a new command message (${reply:0:300})" \
  test "$(jq -r '.ok.state + " " + (.ok.commandMessageId != "'"$command_id"'" | tostring)' <<<"$reply")" = "waiting_for_bot true"
check "and the status shows the new setup, not the old link" \
  test "$(status | jq -c '[.ok.session.state, .ok.session.linkId]')" = '["waiting_for_bot",null]'

# ---- a link the relay refuses ----
# The refusal is for good: the bot gives that command up (asking once) and goes on to the next.
replied_to() { messages "$alice_data" "$alice" | jq -e --arg b "$bot" --arg id "$1" \
  '[.ok.messages[] | select(.sender_id == $b and .reply_to_id == $id)] | length > 0' >/dev/null; }
check "the bot replies to the new command" until_seconds 90 replied_to "$(jq -r .ok.commandMessageId <<<"$reply")"
discord_control /_test/discord/override -H 'content-type: application/json' \
  --data-binary "{\"path\":\"/v1/installations/$bot/links\",\"status\":403,\"body\":{\"error\":\"forbidden\"}}" >/dev/null
refused_command=$(begin "$alice_data" "$alice" "$general" | jq -r .ok.commandMessageId)
later_command=$(begin "$alice_data" "$alice" "$general" | jq -r .ok.commandMessageId)
check "the command after one the relay refused is answered" until_seconds 90 replied_to "$later_command"
check "and the refused one is not" not replied_to "$refused_command"
refused_challenge=$(messages "$alice_data" "$alice" | jq -r --arg id "$refused_command" '.ok.messages[] | select(.id == $id) | .content' | cut -d' ' -f4)
asked_for() { discord_control /_test/discord/requests |
  jq --arg c "$1" '[.requests[] | select(.method == "POST" and (.body | fromjson? | .challenge) == $c)] | length'; }
check "the bot asked the relay for its link once, not again after the refusal" test "$(asked_for "$refused_challenge")" = 1

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
