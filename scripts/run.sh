#!/usr/bin/env bash
# Installs what is missing, builds, starts the local testbed (the stand-in for the
# deployment's server) with its room server and object store beside it, and runs the program
# against them. Ctrl-C stops them all.
#
# The testbed keeps its certificate, ports, world and request log in .run/testbed, the
# program its data in .run/data. The first run hands the program the testbed's join link
# (the join_server command, as the join screen sends it), which makes the testbed the
# program's chosen server; later runs find it chosen and join nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the programs this run starts (the window, its runner and capture helper, the testbed with
# its room server and object store): an already built tree starts at once, without the test
# programs and their precompiled header being brought up to date first. --build-targets lists them.
run_targets=(venlox venlox-invoke venlox-capture-linux venlox-testbed venlox-testbed-sfu venlox-testbed-store
  venlox-testbed-bothost venlox-testbed-discord venlox-relay)
if [ "${1:-}" = "--build-targets" ]; then printf '%s\n' "${run_targets[@]}"; exit 0; fi
bash scripts/install-deps.sh
# The program a user runs: a tree of its own (not the test command's build/), without the test
# programs and without the test switches; linking checks that no switch is in the programs.
build_dir=${VENLOX_RUN_BUILD_DIR:-build-run}
# Its first configure names no content host (its updater would otherwise ask the public release
# host, and nothing this run starts leaves the machine): pin_run_trust below names the testbed's.
# Its Discord claims are signed by the stand-in relay with this run's own "dev-1" key pair, made
# at the first run and kept in .run/discord-claim; the fixture key in testdata/discord, whose
# seed is in the tree, is the test build's alone.
claim_key_dir=$PWD/.run/discord-claim
claim_key=$(bash scripts/run_claim_key.sh "$claim_key_dir")
# Its relay directory key is this install's own (scripts/run_relays.sh).
source scripts/run_relays.sh
relay_key=$(run_relay_key "$PWD/.run/relay-directory")
if [ ! -f "$build_dir/build.ninja" ] || grep -qx 'VENLOX_CONTENT_HOST:STRING=content.venlox.app' "$build_dir/CMakeCache.txt" ||
  ! grep -qx "VENLOX_DISCORD_CLAIM_KEY_DEV_1:STRING=$claim_key" "$build_dir/CMakeCache.txt" ||
  ! grep -qxF "VENLOX_RELAY_DIRECTORY_KEY:STRING=$relay_key" "$build_dir/CMakeCache.txt"; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VENLOX_BUILD_TYPE:-RelWithDebInfo}" \
    -DVENLOX_BUILD_TESTS=OFF -DVENLOX_BUILD_BENCHMARKS=OFF -DVENLOX_TEST_HOOKS=OFF -DVENLOX_UI_TYPECHECK=OFF -DVENLOX_CONTENT_HOST= \
    -DVENLOX_DISCORD_CLAIM_KEY_DEV_1="$claim_key" -DVENLOX_RELAY_DIRECTORY_KEY="$relay_key"
fi
VENLOX_BUILD_DIR=$build_dir VENLOX_TEST_HOOKS=OFF bash scripts/build.sh "${run_targets[@]}"
state_dir=${VENLOX_TESTBED_DIR:-$PWD/.run/testbed}
export VENLOX_DATA_DIR=${VENLOX_DATA_DIR:-$PWD/.run/data}
mkdir -p "$state_dir"

# --- one run per testbed folder ----------------------------------------------------------------
# A run holds this lock for as long as it (or a stand-in it started) lives: a second run on the
# same folder would start a second testbed over the first one's world. The second window's
# command (scripts/run_second_window.sh) finds the run by the same lock and opens another
# window, with an account of its own, against it.
exec 9>>"$state_dir/run.lock"
if ! flock -n 9; then
  echo "run: a run is already using the testbed in $state_dir; for another window on it, start scripts/run_second_window.sh" >&2
  exit 1
fi
# What the windows share is written again once this run's stand-ins are up.
rm -f "$state_dir/window-env.sh"
# ------------------------------------------------------------------------------------------------

# A fresh start-up line each run: a stale one would hide a testbed that failed to start.
port_file=$state_dir/ports.json
rm -f "$port_file"
# The stand-in log signs with this install's own keys (see pin_run_trust below).
log_key_dir=$PWD/.run/log-keys
release_key=$(bash scripts/run_log_keys.sh "$log_key_dir" "$state_dir/tlog")
install_run_relay_key "$PWD/.run/relay-directory" "$state_dir"
"$build_dir/testbed/venlox-testbed" --state-dir "$state_dir" --port-file "$port_file" --tlog-publish-every 60 \
  --tlog-keys "$log_key_dir" &
testbed_pid=$!
sfu_pid=
store_pid=
bothost_pid=
discord_pid=
# Only the services still running are ended: the id of one that has ended may name another
# process by now.
source tools/tests/stop_jobs.sh
trap 'stop_run_relays; stop_jobs "$testbed_pid" "$sfu_pid" "$store_pid" "$bothost_pid" "$discord_pid"' EXIT
for _ in $(seq 1 100); do
  [ -s "$port_file" ] && break
  kill -0 "$testbed_pid" 2>/dev/null || { echo "run: the testbed did not start (its reason is above)" >&2; exit 1; }
  sleep 0.1
done
[ -s "$port_file" ] || { echo "run: the testbed did not report its ports" >&2; exit 1; }
# Waits for a program's start-up line in its port file; stops the run when it ends first.
wait_for_start() {  # wait_for_start <pid> <port file> <what>
  for _ in $(seq 1 100); do
    [ -s "$2" ] && return 0
    kill -0 "$1" 2>/dev/null || { echo "run: the $3 did not start (its reason is above)" >&2; exit 1; }
    sleep 0.1
  done
}
# The room server and the object store share the testbed's folder (its certificate, room key
# and clock) and keep their ports there; started after the testbed, which made the
# certificate. The store starts before the program reads the deployment document, which
# names the store's origin once it has started.
sfu_port_file=$state_dir/sfu-ports.json
rm -f "$sfu_port_file"
"$build_dir/testbed/sfu/venlox-testbed-sfu" --state-dir "$state_dir" --port-file "$sfu_port_file" >/dev/null &
sfu_pid=$!
wait_for_start "$sfu_pid" "$sfu_port_file" "room server"
store_port_file=$state_dir/store-ports.json
rm -f "$store_port_file"
"$build_dir/testbed/store/venlox-testbed-store" --state-dir "$state_dir" --port-file "$store_port_file" >/dev/null &
store_pid=$!
wait_for_start "$store_pid" "$store_port_file" "object store"
# The stand-in Discord relay on the testbed's folder (its certificate), its port kept there; the
# program and the bot host's bridge App find it by VENLOX_DISCORD_RELAY_URL. Nothing contacts
# Discord.
discord_port_file=$state_dir/discord-ports.json
rm -f "$discord_port_file"
"$build_dir/testbed/discord/venlox-testbed-discord" --state-dir "$state_dir" --port-file "$discord_port_file" \
  --claim-seed "$claim_key_dir/dev-1.seed" >/dev/null &
discord_pid=$!
wait_for_start "$discord_pid" "$discord_port_file" "Discord relay"
export VENLOX_DISCORD_RELAY_URL
VENLOX_DISCORD_RELAY_URL=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$discord_port_file")

# --- the run's Discord server ------------------------------------------------------------------
# The relay holds one small Discord server (testdata/discord/run-server.json: a category of text
# channels and a voice channel, two people and their first messages), so "Bring in a Discord
# server" has a server to add the bot to; `scripts/run_discord.py post <text>` writes on it.
python3 scripts/run_discord.py seed "$VENLOX_DISCORD_RELAY_URL" "$state_dir/cert.pem" testdata/discord/run-server.json
# ------------------------------------------------------------------------------------------------
# The program's web links go through a handler of this run: Discord's authorisation page
# becomes the stand-in relay's (the bot added to the first seeded server), loopback addresses
# are fetched, anything else opens in the user's browser.
source scripts/url_handler.sh
install_url_handler "${state_dir%/}-links" run "$VENLOX_DISCORD_RELAY_URL" "$state_dir/cert.pem"
# The stand-in bot host, a client of the testbed with its bots in a folder of its own; its
# control port is in bothost-ports.json (pair a bot there and type the code it answers).
bothost_port_file=$state_dir/bothost-ports.json
rm -f "$bothost_port_file"
"$build_dir/testbed/bothost/venlox-testbed-bothost" --state-dir "${state_dir%/}-bothost" --testbed-dir "$state_dir" \
  --port-file "$bothost_port_file" 2>"${state_dir%/}-bothost.log" >/dev/null &
bothost_pid=$!
wait_for_start "$bothost_pid" "$bothost_port_file" "bot host"
# The local relays, listed in the testbed's directory; the program finds it by
# VENLOX_RELAY_DIRECTORY_URL and trusts it by the key its build pins.
start_run_relays "$build_dir/venlox-relay/venlox-relay" "$port_file" "${state_dir%/}-relays" "$relay_key" || exit 1
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$port_file")
# The program joins the testbed (scripts/run_join.sh, shared with the second window's command).
source scripts/run_join.sh
join_run_testbed "$build_dir" "$port_file"
# --- this install's trust: the log, the content host and the release key ---------------------
# The program pins them as a release build pins its operator's: through the build's cache
# strings. The stand-in log's keys (made at the first start, kept in .run/log-keys) are the
# ones the testbed announces, the content host is the testbed's HTTPS port with its certificate,
# and release documents are signed with this install's release key. A tree configured with
# others is configured again and its programs rebuilt (on the first start, once the testbed has
# announced them). Then the testbed records this build's own release, so the build check and the
# update check succeed; `bash scripts/run_release.sh offer` offers a newer one.
pin_run_trust() {
  local cache=$build_dir/CMakeCache.txt pins=() pin
  pins+=("VENLOX_TLOG_ROOT_KEY=$(sed -n 's/.*"tlog_root_key":"\([^"]*\)".*/\1/p' "$port_file")")
  pins+=("VENLOX_TLOG_LOG_KEY=$(sed -n 's/.*"tlog_log_key":"\([^"]*\)".*/\1/p' "$port_file")")
  pins+=("VENLOX_TRANSPARENCY_DEFAULT_URL=$(sed -n 's/.*"tlog_url":"\([^"]*\)".*/\1/p' "$port_file")")
  pins+=("VENLOX_CONTENT_HOST=127.0.0.1:$https_port" "VENLOX_CONTENT_CA=$state_dir/cert.pem")
  pins+=("VENLOX_UPDATER_PUBKEY=$release_key")
  local stale=()
  for pin in "${pins[@]}"; do grep -qxF "${pin%%=*}:STRING=${pin#*=}" "$cache" || stale+=("-D${pin%%=*}=${pin#*=}"); done
  if [ ${#stale[@]} -gt 0 ]; then
    echo "run: pinning this install's log, content host and release keys in $build_dir"
    cmake -B "$build_dir" "${stale[@]}" >/dev/null
    VENLOX_BUILD_DIR=$build_dir VENLOX_TEST_HOOKS=OFF bash scripts/build.sh "${run_targets[@]}"
  fi
  bash scripts/run_release.sh record "$build_dir/desktop/venlox" "$state_dir" "$log_key_dir"
}
pin_run_trust
# --- end of this install's trust -------------------------------------------------------------

# --- the environment the windows of this run share ----------------------------------------------
# What this run hands the program (the stand-ins' addresses, the link handler), for the second
# window's command; the data folder is each window's own.
export -p | grep -E '^declare -x (VENLOX_|XDG_)' | grep -v '^declare -x VENLOX_DATA_DIR=' >"$state_dir/window-env.sh"
# ------------------------------------------------------------------------------------------------
# The window starts from the run's installed file, as a user's window starts from their AppImage,
# so an offered release (scripts/run_release.sh offer) installs over it and the restart starts it.
source scripts/run_image.sh
image=$(run_image_path "$state_dir")
place_run_image "$build_dir/desktop/venlox" "$image"
status=0
start_run_image "$image" "$@" 9>&- || status=$?
wait_for_restarted_window "$image" "$VENLOX_DATA_DIR"
exit $status
