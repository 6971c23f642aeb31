#!/usr/bin/env bash
# Starts a bot's App on the bot host a running scripts/run.sh started, as a user starts the App on
# the machine that will host it, and prints the code it answers: type that code on the group's
# "Add a bot" page. The Apps are those of testdata/bots ("echo", "discord-bridge" for "Bring in a
# Discord server").
#
#   scripts/run_bot.sh [<app>]      (default: discord-bridge)
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-discord-bridge}
[[ $app =~ ^[a-z0-9-]+$ ]] || { echo "run: an App's name is lower-case letters, digits and '-' ($app)" >&2; exit 2; }
[ -d "testdata/bots/$app" ] || { echo "run: no App named $app (there are: $(ls testdata/bots | grep -v README | tr '\n' ' '))" >&2; exit 2; }
state_dir=${VENLOX_TESTBED_DIR:-$PWD/.run/testbed}
# The run holds this lock while its testbed and bot host live (scripts/run.sh).
if [ ! -f "$state_dir/run.lock" ] || flock -n "$state_dir/run.lock" true; then
  echo "run: no run is using the testbed in $state_dir; start scripts/run.sh first" >&2
  exit 1
fi
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$state_dir/bothost-ports.json" 2>/dev/null || true)
[ -n "$port" ] || { echo "run: the run's bot host has not started yet; try again once its window is open" >&2; exit 1; }
answer=$(curl -sS --fail-with-body -H 'content-type: application/json' \
  --data-binary "{\"app\":\"$app\"}" "http://127.0.0.1:$port/_test/bothost/pair") ||
  { echo "run: the bot host did not start $app: $answer" >&2; exit 1; }
code=$(sed -n 's/.*"code": *"\([^"]*\)".*/\1/p' <<<"$answer")
[ -n "$code" ] || { echo "run: the bot host answered no code: $answer" >&2; exit 1; }
echo "The $app App is running on the run's bot host. Type this code on the group's \"Add a bot\" page:"
echo "  $code"
