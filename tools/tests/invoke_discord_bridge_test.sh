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
# Then the mapping: the preview of a seeded server against alice's Info/general (text and
# announcement channels, never voice; a private one unselected), the apply with a "since"
# history choice (the missing channels made, the bot granted them, the relay configured), a
# Discord message arriving from the bridge bot with its Discord origin while an older one does
# not, unlink refused while the relay fails and done once it answers (nothing forwarded after),
# reset without a session, and alice killed with -9 while the second channel of an apply is held
# at the service: applied again, only the missing channel is made, none twice.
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

# ---- the bridge bot, created through the bot commands with #general granted ----
start_bridge_bot "$general"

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

# ---- the mapping: preview and apply ----
# On Discord: category Info with general (text) and news (announcement), and without a category
# chat (voice) and staff (text, private: @everyone may not view it). In the group alice first
# makes a category "Info" with a text channel "general".
discord_control /_test/discord/seed -H 'content-type: application/json' --data-binary '{"guilds":[{"guild":{"id":"4200","name":"Crew HQ"},"channels":[
  {"id":"4210","type":4,"name":"Info","position":0},
  {"id":"4211","type":0,"name":"general","parent_id":"4210","position":0},
  {"id":"4212","type":5,"name":"news","parent_id":"4210","position":1},
  {"id":"4220","type":2,"name":"chat","position":1},
  {"id":"4221","type":0,"name":"staff","position":2,"permission_overwrites":[{"id":"4200","type":0,"allow":"0","deny":"1024"}]}]}]}' >/dev/null
info=$(batch_as "$alice_data" "$alice" \
  "create_channel_category {\"groupId\":\"$group\",\"name\":\"Info\",\"requesterId\":\"$alice\"}" | jq -r .ok.id)
info_general=$(batch_as "$alice_data" "$alice" "create_channel {\"groupId\":\"$group\",\"name\":\"general\",\"channelType\":\"text\",\"creatorId\":\"$alice\",\"categoryId\":\"$info\"}" | jq -r .ok.id)
[ -n "$info_general" ] && [ "$info_general" != null ] || stop_check "alice has no Info/general"
link_id=$(status | jq -r .ok.session.linkId)
[ -n "$link_id" ] && [ "$link_id" != null ] || stop_check "the last setup has no link: $(status)"
preview() { batch_as "$alice_data" "$alice" "discord_bridge_preview {\"groupId\":\"$group\"}" | tail -n 1; }
reply=$(preview)
check "before the bot is added on Discord the preview is pending (${reply:0:200})" \
  test "$(jq -c .ok <<<"$reply")" = '{"status":"pending","guild":null,"channels":[],"backfill":null}'
reply=$(batch_as "$alice_data" "$alice" "discord_bridge_apply {\"groupId\":\"$group\",\"input\":{\"channels\":[\"4212\"],\"backfill\":{\"mode\":\"none\"}}}" | tail -n 1)
check "an apply onto a server Discord has not described yet is refused as no link (${reply:0:200})" \
  test "$(jq -r '.error | split(":")[1]' <<<"$reply")" = discord_link_not_found
channel_count() { batch_as "$alice_data" "$alice" "list_user_groups_with_channels {\"userId\":\"$alice\"}" | tail -n 1 |
  jq --arg g "$group" --arg n "$1" '[.ok[] | select(.id == $g) | .channels[] | select(.name == $n)] | length'; }
check "and makes no channel" test "$(channel_count news)" = 0
discord_control /_test/discord/authorize -H 'content-type: application/json' \
  --data-binary "{\"state\":\"$bot.$link_id\",\"guild_id\":\"4200\"}" >/dev/null
since=$(( $(date +%s) * 1000 - 3600000 ))
discord_post() {  # discord_post <channel> <message id> <timestamp> <content>
  discord_control /_test/discord/post -H 'content-type: application/json' --data-binary "$(jq -nc \
    --arg c "$1" --arg id "$2" --arg t "$3" --arg text "$4" '{guild_id: "4200", channel_id: $c, message: {id: $id,
      author: {id: "5001", username: "dana", global_name: "Dana on Discord", bot: false}, content: $text, timestamp: $t}}')"
}
discord_post 4211 7001 2020-01-01T00:00:00+00:00 "written long before since" >/dev/null
reply=$(preview)
entry() { jq -c --arg id "$1" '.ok.channels[] | select(.discordChannelId == $id) | [.name, .category, .venloxChannelId, .selected, .privateOnDiscord]' <<<"$reply"; }
check "the preview lists general, news and staff, not the voice channel (${reply:0:600})" \
  test "$(jq -c '[.ok.channels[].discordChannelId] | sort' <<<"$reply")" = '["4211","4212","4221"]'
check "general goes to alice's Info/general" test "$(entry 4211)" = "[\"general\",\"Info\",\"$info_general\",true,false]"
check "news to a new channel in Info" test "$(entry 4212)" = '["news","Info",null,true,false]'
check "staff, private on Discord, to a new channel and unselected" test "$(entry 4221)" = '["staff",null,null,false,true]'
check "for the server Crew HQ" test "$(jq -c .ok.guild <<<"$reply")" = '{"id":"4200","name":"Crew HQ"}'
apply_input() { jq -nc --arg g "$group" --argjson s "$since" '{groupId: $g, input: {channels: ($ARGS.positional), backfill: {mode: "since", sinceMs: $s}}}' --args "$@"; }
reply=$(batch_as "$alice_data" "$alice" "discord_bridge_apply $(apply_input 4211 4212 4221)" | tail -n 1)
check "the apply creates the two missing channels and no category, without failures (${reply:0:600})" \
  test "$(jq -c '[.ok.categoriesCreated, .ok.channelsCreated, .ok.failures]' <<<"$reply")" = '[0,2,[]]'
mapped() { jq -r --arg id "$1" '.ok.mapped[] | select(.discordChannelId == $id) | .venloxChannelId' <<<"$reply"; }
news=$(mapped 4212)
staff=$(mapped 4221)
check "general is mapped onto Info/general" test "$(mapped 4211)" = "$info_general"
grants=$(batch_as "$alice_data" "$alice" "get_bot_app {\"groupId\":\"$group\",\"botUserId\":\"$bot\"}" | jq -c '[.ok.approved.grants.channels[].id]')
check "the bridge bot's approval now grants the new channels ($grants)" \
  jq -e --arg n "$news" --arg s "$staff" --arg g "$info_general" 'index($n) and index($s) and index($g)' <<<"$grants"
relay_link() { discord_control /_test/discord/world | jq -c --arg l "$link_id" '.links[] | select(.id == $l)'; }
check "the relay holds three mappings and since_ms $since ($(relay_link | jq -c .config))" \
  test "$(relay_link | jq -c '[(.config.channels | length), .config.backfill.since_ms]')" = "[3,$since]"
check "and the session is configured" test "$(status | jq -r .ok.session.state)" = configured

# ---- Discord messages reach the group from the bridge bot ----
discord_post 4211 7002 "$(date -u +%Y-%m-%dT%H:%M:%S+00:00)" "hello from Discord" >/dev/null
channel_messages() {  # channel_messages <data> <user> <channel>
  batch_as "$1" "$2" "ingest_channel_envelopes {\"userId\":\"$2\",\"channelId\":\"$3\"}" \
    "read_channel_messages {\"channelId\":\"$3\",\"limit\":100}" | tail -n 1
}
bridged() { channel_messages "$bob_data" "$bob" "$info_general" |
  jq -c --arg b "$bot" --arg text "$1" '[.ok.messages[] | select(.sender_id == $b and .content == $text)]'; }
arrived() { test "$(bridged "hello from Discord" | jq length)" = 1; }
check "the Discord message reaches Info/general from the bridge bot within 90 s" until_seconds 90 arrived
check "bob reads it with its Discord origin ($(bridged "hello from Discord" | jq -c '.[0].origin'))" \
  test "$(bridged "hello from Discord" | jq -c '.[0].origin | [.source, .author_id, .author_name, .author_username, .message_id]')" \
  = '["discord","5001","Dana on Discord","dana","7002"]'
check "the message written before since did not arrive" test "$(bridged "written long before since" | jq length)" = 0

# ---- unlink ----
unlink() { batch_as "$alice_data" "$alice" "discord_bridge_unlink {\"groupId\":\"$group\"}" | tail -n 1; }
discord_control /_test/discord/override -H 'content-type: application/json' \
  --data-binary "{\"path\":\"/v1/links/$link_id/unlink\",\"status\":500,\"body\":{\"error\":\"boom\"}}" >/dev/null
reply=$(unlink)
check "an unlink the relay answers 500 boom fails as the relay's own failure, not as unreachable (${reply:0:200})" \
  test "$(jq -r .error <<<"$reply")" = "core_error:discord_relay_failed: The Discord relay couldn't do that just now. Check again in a few minutes."
check "and the session stays" test "$(status | jq -r .ok.session.state)" = configured
reply=$(unlink)
check "once the relay answers, unlink answers null ($reply)" test "$(jq -c . <<<"$reply")" = '{"ok":null}'
check "the status shows no session" test "$(status | jq -c .ok.session)" = null
check "and the relay no longer knows the link" test -z "$(relay_link)"
pulls() { discord_control /_test/discord/requests | jq --arg p "/v1/installations/$bot/pull" '[.requests[] | select(.path == $p)] | length'; }
discord_post 4211 7003 "$(date -u +%Y-%m-%dT%H:%M:%S+00:00)" "after the unlink" >/dev/null
pulls_then=$(pulls)
pulled_twice_since() { test "$(pulls)" -ge $((pulls_then + 2)); }
check "the bridge bot keeps asking the relay" within 60 pulled_twice_since
check "but a Discord message after the unlink is not forwarded" test "$(bridged "after the unlink" | jq length)" = 0
check "and the one forwarded was posted once, not again at each pull" test "$(bridged "hello from Discord" | jq length)" = 1
reply=$(batch_as "$alice_data" "$alice" "discord_bridge_reset {\"groupId\":\"$group\"}" | tail -n 1)
check "a reset of the group without a session answers null ($reply)" test "$(jq -c . <<<"$reply")" = '{"ok":null}'

# ---- kill -9 while the second channel of an apply is being created ----
# A new setup onto a server with two text channels. The creation of ops-b is held at the service
# and, its sender gone, never carried out; alice is killed while it is held.
discord_control /_test/discord/seed -H 'content-type: application/json' --data-binary '{"guilds":[{"guild":{"id":"4300","name":"Ops"},"channels":[
  {"id":"4301","type":0,"name":"ops-a","position":0},{"id":"4302","type":0,"name":"ops-b","position":1}]}]}' >/dev/null
reply=$(begin "$alice_data" "$alice" "$general")
check "a new setup begins" until_seconds 90 replied_to "$(jq -r .ok.commandMessageId <<<"$reply")"
link_id=$(status | jq -r .ok.session.linkId)
discord_control /_test/discord/authorize -H 'content-type: application/json' \
  --data-binary "{\"state\":\"$bot.$link_id\",\"guild_id\":\"4300\"}" >/dev/null
control /_test/delay -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/channels/create","ms":20000,"body_contains":"ops-b"}' >/dev/null
control /_test/drop -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/channels/create","body_contains":"ops-b"}' >/dev/null
runner_in_file=$work/alice-apply.in
rm -f "$runner_in_file"
mkfifo "$runner_in_file"
VENLOX_DATA_DIR=$alice_data "$invoke" --batch <"$runner_in_file" >"$work/alice-apply.out" 2>>"$batch_err" &
runner_pid=$!
exec {runner_in}>"$runner_in_file"
apply_ops=$(jq -nc --arg g "$group" '{groupId: $g, input: {channels: ["4301", "4302"], backfill: {mode: "none"}}}')
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "discord_bridge_apply $apply_ops" >&"$runner_in"
# Held: the delay is taken (the creation arrived) and the drop waits for the delay's end. The
# kill comes then, inside the hold: waiting until the drop was taken too put it after the
# dropped answer, so on a loaded machine the apply had answered by the time of the kill.
held_at_service() { test "$(control /_test/controls | jq -c '[.[].kind]')" = '["drop"]'; }
controls_empty() { test "$(control /_test/controls)" = '[]'; }
check "the creation of ops-b is held at the service" within 90 held_at_service
kill -9 "$runner_pid"
exec {runner_in}>&-
wait "$runner_pid" 2>/dev/null
# The held creation ends (dropped) before the next apply, whose own creation of ops-b must not
# meet the drop meant for it.
check "the held creation ended at the service" within 90 controls_empty
check "alice was killed before the apply answered" test "$(wc -l <"$work/alice-apply.out")" -lt 3
check "after the restart the setup is not configured" test "$(status | jq -r .ok.session.state)" = ready_to_authorize
reply=$(batch_as "$alice_data" "$alice" "discord_bridge_apply $apply_ops" | tail -n 1)
check "the apply run again creates only the channel still missing (${reply:0:400})" \
  test "$(jq -c '[.ok.categoriesCreated, .ok.channelsCreated, .ok.failures]' <<<"$reply")" = '[0,1,[]]'
check "the group holds ops-a once" test "$(channel_count ops-a)" = 1
# The request log is read with the file it rolled over into: the bot's polling fills it fast.
# Judged by what jq prints (its -e judges only the last line read; a missing file must not count).
dropped_held() {
  local found
  found=$(grep -hF '"/v1/channels/create"' "$work/testbed/requests.jsonl.1" "$work/testbed/requests.jsonl" 2>/dev/null |
    jq -c 'select(.path == "/v1/channels/create" and (.controls | index("drop")))')
  [ -n "$found" ]
}
check "the held creation was dropped at the service" within 60 dropped_held
check "and ops-b once" test "$(channel_count ops-b)" = 1
check "and the setup is configured now" test "$(status | jq -r .ok.session.state)" = configured

# ---- the relay refusing a configuration; unlinks the relay has no link for ----
# A new setup onto Ops, with a third channel: the relay refuses the configuration once, so the
# apply fails and the setup stays unconfigured, while the channel it made stays.
discord_control /_test/discord/seed -H 'content-type: application/json' --data-binary '{"guilds":[{"guild":{"id":"4300","name":"Ops"},"channels":[
  {"id":"4301","type":0,"name":"ops-a","position":0},{"id":"4302","type":0,"name":"ops-b","position":1},
  {"id":"4303","type":0,"name":"ops-c","position":2}]}]}' >/dev/null
reply=$(begin "$alice_data" "$alice" "$general")
check "another setup begins" until_seconds 90 replied_to "$(jq -r .ok.commandMessageId <<<"$reply")"
link_id=$(status | jq -r .ok.session.linkId)
discord_control /_test/discord/authorize -H 'content-type: application/json' \
  --data-binary "{\"state\":\"$bot.$link_id\",\"guild_id\":\"4300\"}" >/dev/null
discord_control /_test/discord/override -H 'content-type: application/json' \
  --data-binary "{\"path\":\"/v1/links/$link_id/config\",\"status\":500,\"body\":{\"error\":\"boom\"}}" >/dev/null
apply_c=$(jq -nc --arg g "$group" '{groupId: $g, input: {channels: ["4301", "4302", "4303"], backfill: {mode: "none"}}}')
reply=$(batch_as "$alice_data" "$alice" "discord_bridge_apply $apply_c" | tail -n 1)
check "an apply whose configuration the relay refuses fails (${reply:0:200})" \
  test "$(jq -r '.error | split(":")[1]' <<<"$reply")" = discord_relay_failed
check "and the setup is not configured" test "$(status | jq -r .ok.session.state)" = ready_to_authorize
check "but the channel it made stays, once" test "$(channel_count ops-c)" = 1
check "and the relay holds no configuration for the link" test "$(relay_link | jq -c .config)" = null
unlink_requests() { discord_control /_test/discord/requests | jq '[.requests[] | select(.path | endswith("/unlink"))] | length'; }
for gone in 404 410; do
  discord_control /_test/discord/override -H 'content-type: application/json' \
    --data-binary "{\"path\":\"/v1/links/$link_id/unlink\",\"status\":$gone,\"body\":{\"error\":\"gone\"}}" >/dev/null
  reply=$(unlink)
  check "an unlink the relay answers $gone counts as done ($reply)" test "$(jq -c . <<<"$reply")" = '{"ok":null}'
  check "and deletes the session" test "$(status | jq -c .ok.session)" = null
  if [ "$gone" = 404 ]; then
    reply=$(begin "$alice_data" "$alice" "$general")
    check "a setup begins again" until_seconds 90 replied_to "$(jq -r .ok.commandMessageId <<<"$reply")"
    link_id=$(status | jq -r .ok.session.linkId)
  fi
done
# A setup the bot has not answered yet has no link: its unlink asks the relay nothing.
discord_control /_test/discord/override -H 'content-type: application/json' \
  --data-binary "{\"path\":\"/v1/installations/$bot/links\",\"status\":503,\"times\":-1}" >/dev/null
reply=$(begin "$alice_data" "$alice" "$general")
check "a setup begins that the bot cannot answer" test "$(jq -r .ok.state <<<"$reply")" = waiting_for_bot
unlinks_then=$(unlink_requests)
reply=$(unlink)
check "its unlink answers null ($reply)" test "$(jq -c . <<<"$reply")" = '{"ok":null}'
check "and deletes the session" test "$(status | jq -c .ok.session)" = null
check "without asking the relay" test "$(unlink_requests)" = "$unlinks_then"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
