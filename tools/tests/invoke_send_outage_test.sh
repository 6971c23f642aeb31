#!/usr/bin/env bash
# Sending through the headless runner while the testbed is killed and started again on the
# same folder and ports, once for 5 s and once for 40 s: no request holds on to the dead
# server's connection until a time-out (the connection is given up as soon as the server is
# silent), every send answers, and after a flush of the outbox every message is on the
# service exactly once. How long sends wait past the server's return is what the runner
# (send_outage.py) reports; it is measured there, not asserted here.
# Usage: invoke_send_outage_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
invoke=$1 testbed=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

python3 "$(dirname "$0")/send_outage.py" "$invoke" "$testbed" --messages 40 --every 10 --outage 5 --outage 40 \
  --work "$work" >"$work/report.json"
check "the runner reported" jq -e '.outages | length == 2' "$work/report.json"
jq -c '{outages, longest_wait_past_each_return, failed: [.failed_sends[].id], on_the_service}' "$work/report.json"
check "every message is on the service once" \
  test "$(jq -c '.on_the_service' "$work/report.json")" = '{"once":40,"missing":[],"repeated":[]}'
check "what a send could not deliver during the outage the flush did" \
  test "$(jq -c '[.failed_sends[].id] | sort' "$work/report.json")" = "$(jq -c '.flush.ok.delivered | sort' "$work/report.json")"
log=$(find "$work/alice" -name 'venlox.log*' -print0 | xargs -0 cat)
check "no request waited out a time-out on the dead server's connection" \
  test "$(grep -cE 'response timed out|idle timeout' <<<"$log")" = 0
check "the silent server's connection was given up" grep -q 'the server stopped answering' <<<"$log"

echo "$failures failure(s)"
[ "$failures" = 0 ]
