#!/usr/bin/env bash
# Preferences and the own profile through the headless runner against a started testbed:
# a save on alice's device is what her second device (enrolled by request and approval)
# reads; a save the service refused once is delivered by the next read instead of being
# overwritten; with the testbed stopped the read answers the local copy and says why. The
# service holds a new handle to its rule and to one owner.
# Usage: invoke_profile_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
bob=$(enrol bob@example.test "$work/bob")
as_alice() { batch_as "$alice_data" "$alice" "$@"; }
ok_null() { test "$(jq -c '[has("ok"), .ok]' <<<"$1")" = '[true,null]'; }
prefs_json() { jq -c -n --arg u "$alice" --arg p "$1" '{userId: $u, preferencesJson: $p}'; }

first='{"skin":"terminal","accent_color":"#c9d65a","accent_hex":"#c9d65a"}'
mapfile -t replies < <(as_alice "save_preferences $(prefs_json "$first")" "get_preferences {\"userId\":\"$alice\"}")
check "the save succeeds (${replies[0]})" ok_null "${replies[0]}"
check "alice reads the same text (${replies[1]})" test "$(jq -r .ok <<<"${replies[1]}")" = "$first"
check "the service keeps it as one string" \
  test "$(world -r --arg u "$alice" '.directories[$u].preferences')" = "$first"

# A second device of alice's, added by request and approval.
second=$work/alice2
enrol_further_device alice@example.test "$second" "$alice_data" "$alice"
check "alice's first device approves the second ($approved)" ok_null "$approved"
check "the second device is enrolled ($enrolled)" ok_null "$enrolled"
reply=$(say "get_preferences {\"userId\":\"$alice\"}")
check "the second device reads the first device's text ($reply)" test "$(jq -r .ok <<<"$reply")" = "$first"
close_batch

# Only the signing user saves preferences; the refusal is final, so the next read asks the
# service again.
mapfile -t replies < <(as_alice "save_preferences {\"userId\":\"$bob\",\"preferencesJson\":\"{}\"}" \
  "get_preferences {\"userId\":\"$alice\"}")
check "a save for another user is refused (${replies[0]})" grep -q '/v1/profile/preferences 403' <<<"${replies[0]}"
check "and the next read answers the service's text (${replies[1]})" test "$(jq -r .ok <<<"${replies[1]}")" = "$first"

# One passing failure of a save: the change stays on the device and the next read delivers it.
changed='{"skin":"terminal","accent_color":"#8ad6a7","accent_hex":"#8ad6a7","background_color":"#090b0f"}'
control /_test/override -H 'content-type: application/json' \
  --data-binary '{"path":"/v1/profile/preferences","status":500,"body":{"error":"down"},"times":1}' >/dev/null
mapfile -t replies < <(as_alice "save_preferences $(prefs_json "$changed")" "get_preferences {\"userId\":\"$alice\"}")
check "the refused save is the status error (${replies[0]})" grep -q '/v1/profile/preferences 500' <<<"${replies[0]}"
check "the next read answers the change (${replies[1]})" test "$(jq -r .ok <<<"${replies[1]}")" = "$changed"
check "and the change reached the service" \
  test "$(world -r --arg u "$alice" '.directories[$u].preferences')" = "$changed"
check "the preferences were posted four times" test "$(posts_to /v1/profile/preferences)" = 4

# Handles: the rule and one owner per handle.
reply=$(as_alice "update_user_profile {\"userId\":\"$alice\",\"username\":\"Ab\"}")
check "a handle breaking the rule is refused ($reply)" grep -q '/v1/profile/update 400' <<<"$reply"
bob_name=$(world -r --arg u "$bob" '.users[] | select(.id == $u) | .username')
reply=$(as_alice "update_user_profile {\"userId\":\"$alice\",\"username\":\"$bob_name\"}")
check "bob's handle is taken ($reply)" grep -q 'already taken' <<<"$reply"
mapfile -t replies < <(as_alice "update_user_profile {\"userId\":\"$alice\",\"username\":\"alice.w\",\"preferredName\":\"Alice\"}" \
  "get_user_profile {\"userId\":\"$alice\"}" "search_user_by_username {\"username\":\"alice@example.test\"}")
check "a valid handle is taken (${replies[0]})" ok_null "${replies[0]}"
check "the profile shows it (${replies[1]})" test "$(jq -c '[.ok.username, .ok.preferred_name]' <<<"${replies[1]}")" = '["alice.w","Alice"]'
check "the directory finds alice by her address (${replies[2]})" test "$(jq -r .ok.id <<<"${replies[2]}")" = "$alice"

# The testbed stopped: the local text answers, and the log says why.
stop_testbed
reply=$(as_alice "get_preferences {\"userId\":\"$alice\"}")
check "with the service gone the local text answers ($reply)" test "$(jq -r .ok <<<"$reply")" = "$changed"
alice_log() { find "$alice_data" -name 'venlox.log*' -print0 | xargs -0 cat; }
check "the log names the failed fetch" grep -Fq '[preferences] remote fetch failed (' <<<"$(alice_log)"

echo "$failures failure(s)"
[ "$failures" = 0 ]
