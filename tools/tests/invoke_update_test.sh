#!/usr/bin/env bash
# The update commands through the headless runner against a started testbed (its content host
# serves the release documents and packages, its stand-in log the binaries tree), with keys
# and signatures made by the reference minisign tool and the program running "from" an
# AppImage in the work folder. The check answers the updater's error without a document,
# null for the running version and the summary of a signed newer release; the install refuses
# a package the log does not list (after its download and signature check), a package with a
# flipped byte (before asking the log anything) and a package the log lists only as the
# executable, and replaces the AppImage, mode kept, once the log lists its bytes. A crash after
# the new file is written and before it is renamed leaves the old program; the next install
# removes the leftover and succeeds. While the interface marks an update required the outbox
# delivers nothing; once cleared, a flush delivers the message once.
# Usage: invoke_update_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
command -v minisign >/dev/null || { echo "minisign is not installed (scripts/install-deps.sh installs it)"; exit 77; }

start_testbed
origin="https://127.0.0.1:$https_port"
minisign -G -W -p "$work/update.pub" -s "$work/update.sec" >/dev/null 2>&1 </dev/null
profile=$work/test-profile.json
jq --arg origin "$origin" --arg ca "$work/testbed/cert.pem" --arg key "$(base64 -w0 "$work/update.pub")" \
  '{tlog_root_key, tlog_log_key, content_origin: $origin, content_ca: $ca, updater_pubkey: $key}' "$work/ports.json" >"$profile"
export VENLOX_TEST_PROFILE=$profile
export VENLOX_TRANSPARENCY_URL
VENLOX_TRANSPARENCY_URL=$(jq -r .tlog_url "$work/ports.json")
unset VENLOX_VERIFY_PINNED_KEYS_HEX VENLOX_OVERLAY

mkdir -p "$work/app"
appimage=$work/app/Venlox.AppImage
printf 'the program as installed\n' >"$appimage"
chmod 0751 "$appimage"
cp "$appimage" "$work/old.AppImage"
data=$work/updater
mkdir -p "$data"
# One runner as the AppImage's program: the update commands share its pending update.
updater_batch() { printf '%s\n' "$@" | APPIMAGE=$appimage VENLOX_DATA_DIR=$data "$invoke" --package-format appimage --batch 2>>"$batch_err"; }
answers() { grep -v '^{"event"'; }
events_of() { grep '^{"event"' | jq -r '.event.event' | uniq -c | awk '{print $2 "x" $1}' | tr '\n' ' '; }
updater_log() { find "$data" -name 'venlox.log*' -print0 | sort -z | xargs -0 cat 2>/dev/null; }
publish() { control /_test/tlog/publish -H 'content-type: application/json' --data-binary '{}' >/dev/null; }
last_seq() { control '/_test/requests?since=0' | jq '[.[].seq] | max // 0'; }
tlog_requests_since() { control "/_test/requests?since=$1" | jq '[.[] | select(.path | startswith("/tlog"))] | length'; }
store_release() {  # store_release <name> <file>
  python3 -c 'import base64, json, sys; print(json.dumps({"name": sys.argv[1], "body_base64": base64.b64encode(open(sys.argv[2], "rb").read()).decode()}))' \
    "$1" "$2" >"$work/release-body.json"
  control /_test/releases -H 'content-type: application/json' --data-binary "@$work/release-body.json" >/dev/null
}
# A package of random bytes signed for <version>; its release document offers it for this target.
signed_release() {  # signed_release <version> <package file>
  head -c 300000 /dev/urandom >"$2"
  minisign -S -s "$work/update.sec" -m "$2" -x "$2.minisig" -t "version:$1" >/dev/null 2>&1 </dev/null
  store_release "Venlox-$1.AppImage" "$2"
  jq -n --arg v "$1" --arg url "$origin/releases/Venlox-$1.AppImage" --arg sig "$(base64 -w0 "$2.minisig")" \
    '{version: $v, notes: "## What is new in \($v)\r\n\r\n- Faster start\r\n- **Verified** updates\u001b[0m\r\n",
      pub_date: "2026-12-01T00:00:00Z", platforms: {"linux-x86_64-appimage": {url: $url, signature: $sig}}}' >"$work/update.json"
  store_release update-appimage.json "$work/update.json"
}
record_of() {  # record_of <tag> <layer> <artifact digest> [<payload digest>]
  jq -cn --arg tag "$1" --arg layer "$2" --arg d "$3" --arg p "${4:-$3}" '{release_tag: $tag, commit: "", platform: "linux",
    arch: "x86_64", bundle: "appimage", artifact_name: "Venlox.AppImage", layer: $layer, payload_sha256: $p, artifact_sha256: $d,
    toolchain: {rustc: "", node: "", pnpm: "", runner_image: "", source_date_epoch: 0}, provenance_uri: ""}'
}
append_record() {
  control /_test/tlog/append -H 'content-type: application/json' \
    --data-binary "$(jq -cn --arg data "$1" '{tree: "binaries", tenant: "binaries", data: $data}')" >/dev/null
}
check_and_install='install_verified_update {"onEvent":1}'

# ---- the check ----
reply=$(updater_batch 'check_for_update {}')
check "without any release document the check answers the updater's error (${reply:0:200})" \
  grep -q '^"no release document could be read (' <<<"$(jq .error <<<"$reply")"
check "naming both addresses" grep -q 'update-appimage.json: the server answered HTTP 404; .*update.json: the server answered HTTP 404' <<<"$reply"
# The running version, as the own-build check names it.
version=$(jq -r '.ok.version' <<<"$(updater_batch 'verify_own_build {}')")
check "the running version is known ($version)" grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+' <<<"$version"

jq -n --arg v "$version" '{version: $v, url: "https://127.0.0.1/none", signature: "x"}' >"$work/same.json"
store_release update.json "$work/same.json"
reply=$(updater_batch 'check_for_update {}')
check "a document of the running version offers nothing ($reply)" test "$reply" = '{"ok":null}'

signed_release 99.0.0 "$work/p99.AppImage"
reply=$(updater_batch 'check_for_update {}')
check "a signed 99.0.0 is offered ($reply)" test "$reply" = "{\"ok\":{\"version\":\"99.0.0\",\"currentVersion\":\"$version\"}}"
reply=$(updater_batch 'install_verified_update {"onEvent":1}')
check "an install before any check has nothing pending ($reply)" \
  test "$reply" = '{"error":"no update is pending; check for updates first"}'

# A strict overlay runs its SOCKS shim, so the check takes the shim as its proxy. (With no
# route the mode reads off and the check goes direct; the skip, strict with no shim address,
# is reached only in the core's table of modes and addresses.) The update host is none of the
# overlay's hosts, so the shim connects it directly and the offer comes back.
reply=$(VENLOX_OVERLAY=strict updater_batch 'check_for_update {}')
check "under a strict overlay the check is made, its host being none of the overlay's ($reply)" test "$reply" = "{\"ok\":{\"version\":\"99.0.0\",\"currentVersion\":\"$version\"}}"
check "and does not skip the check" sh -c '! grep -q "\[update\] check skipped" "$1"' _ <(updater_log)

reply=$(updater_batch 'get_latest_release_notes {}')
check "the notes of the newest release, cleaned (${reply:0:200})" \
  test "$(jq -c .ok <<<"$reply")" = '{"version":"99.0.0","notes":"## What is new in 99.0.0\n\n- Faster start\n- **Verified** updates[0m"}'

# ---- the install, before the log lists the package ----
publish
mark=$(last_seq)
output=$(updater_batch 'check_for_update {}' "$check_and_install")
reply=$(answers <<<"$output" | tail -1)
check "not in the log: refused ($reply)" \
  test "$reply" = '{"error":"release v99.0.0 is not in the binaries transparency log, so the update was not installed"}'
check "after Started, Progress… and Finished ($(events_of <<<"$output"))" \
  grep -Eq '^Startedx1 Progressx[0-9]+ Finishedx1 $' <<<"$(events_of <<<"$output")"
check "Started names the package's length" \
  test "$(grep '"Started"' <<<"$output" | jq -c .event.data)" = '{"contentLength":300000}'
check "the chunks add up to the package" \
  test "$(grep '"Progress"' <<<"$output" | jq -s 'map(.event.data.chunkLength) | add')" = 300000
check "the log was asked" test "$(tlog_requests_since "$mark")" -gt 0
check "the refusal is logged" grep -q '\[update\] not installed: release v99.0.0 is not in the binaries transparency log' <<<"$(updater_log)"
check "the AppImage is unchanged" cmp -s "$appimage" "$work/old.AppImage"

# ---- a crash between writing the new file and renaming it ----
digest=$(sha256sum "$work/p99.AppImage" | cut -d' ' -f1)
append_record "$(record_of v99.0.0 payload "$digest")"
publish
printf '%s\n' 'check_for_update {}' "$check_and_install" |
  VENLOX_CRASH_AT=update_install:1 APPIMAGE=$appimage VENLOX_DATA_DIR=$data "$invoke" --package-format appimage --batch \
    >"$work/crash.out" 2>>"$batch_err"
status=$?
check "the install stopped at the crash point (status $status)" test "$status" = 86
check "the AppImage still holds the old program" cmp -s "$appimage" "$work/old.AppImage"
leftovers=("$work"/app/Venlox.AppImage.update-*)
check "the written file is left beside it (${leftovers[*]})" test -f "${leftovers[0]}"

output=$(updater_batch 'check_for_update {}' "$check_and_install")
reply=$(answers <<<"$output" | tail -1)
check "listed in the log, the install answers null ($reply)" test "$reply" = '{"ok":null}'
check "the AppImage holds the package" cmp -s "$appimage" "$work/p99.AppImage"
check "with its mode" test "$(stat -c %a "$appimage")" = 751
check "the leftover is gone" test -z "$(find "$work/app" -name 'Venlox.AppImage.update-*')"

# ---- one flipped byte ----
cp "$work/p99.AppImage" "$work/flipped.AppImage"
printf '\xff' | dd of="$work/flipped.AppImage" bs=1 seek=150000 conv=notrunc status=none
cmp -s "$work/flipped.AppImage" "$work/p99.AppImage" && printf '\x00' | dd of="$work/flipped.AppImage" bs=1 seek=150000 conv=notrunc status=none
store_release Venlox-99.0.0.AppImage "$work/flipped.AppImage"
cp "$work/old.AppImage" "$appimage"
mark=$(last_seq)
output=$(updater_batch 'check_for_update {}' "$check_and_install")
reply=$(answers <<<"$output" | tail -1)
check "a flipped byte fails the signature check ($reply)" \
  test "$reply" = '{"error":"the update failed its signature check or download: the package'"'"'s signature does not verify"}'
check "with Started and Progress but no Finished ($(events_of <<<"$output"))" \
  grep -Eq '^Startedx1 Progressx[0-9]+ $' <<<"$(events_of <<<"$output")"
check "and the log was not asked" test "$(tlog_requests_since "$mark")" = 0
check "the AppImage is unchanged" cmp -s "$appimage" "$work/old.AppImage"

# ---- listed only as the executable ----
signed_release 99.0.1 "$work/p991.AppImage"
digest=$(sha256sum "$work/p991.AppImage" | cut -d' ' -f1)
# The executable inside names the payload it came from, as the log's rules require.
other=$(head -c 32 /dev/urandom | sha256sum | cut -d' ' -f1)
append_record "$(record_of v99.0.1 payload "$other")"
append_record "$(record_of v99.0.1 exe "$digest" "$other")"
publish
output=$(updater_batch 'check_for_update {}' "$check_and_install")
reply=$(answers <<<"$output" | tail -1)
short="${digest:0:6}…${digest: -4}"
check "a package the log lists only as the executable is refused ($reply)" \
  test "$reply" = "{\"error\":\"the downloaded update ($short) is not a file the transparency log lists for release v99.0.1 on linux, so it was not installed\"}"
check "the AppImage is unchanged" cmp -s "$appimage" "$work/old.AppImage"

# ---- a cut download ----
control /_test/drop -H 'content-type: application/json' --data-binary '{"path":"/releases/Venlox-99.0.1.AppImage"}' >/dev/null
output=$(updater_batch 'check_for_update {}' "$check_and_install")
reply=$(answers <<<"$output" | tail -1)
check "a download cut off fails ($reply)" grep -q '^{"error":"the update failed its signature check or download: ' <<<"$reply"

# ---- installed other than from an AppImage ----
store_release Venlox-99.0.0.AppImage "$work/p99.AppImage"
signed_release_doc=$(jq --arg url "$origin/releases/Venlox-99.0.0.AppImage" --arg sig "$(base64 -w0 "$work/p99.AppImage.minisig")" \
  '.version = "99.0.0" | .platforms = {"linux-x86_64-none": {url: $url, signature: $sig}}' "$work/update.json")
printf '%s' "$signed_release_doc" >"$work/update-none.json"
store_release update-none.json "$work/update-none.json"
reply=$(printf '%s\n' 'check_for_update {}' "$check_and_install" | VENLOX_DATA_DIR=$data "$invoke" --batch 2>>"$batch_err" | answers | tail -1)
check "a copy not installed from an AppImage is not replaced ($reply)" \
  test "$reply" = '{"error":"installing the update failed: this copy of Venlox was not installed from an AppImage; update it with the package it came from"}'

# ---- the update-required flag and the outbox ----
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
new_group_with_channel "$alice_data" "$alice"
message=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$batch_err" | jq -r .)
envelopes() { control "/_test/ds/envelopes?conversation_id=$channel" | jq '[.envelopes[] | select(.id == "'"$message"'")] | length'; }
mapfile -t replies < <(batch_as "$alice_data" "$alice" 'mark_update_required {}' 'mark_update_required {}' \
  "send_message {\"conversationId\":\"$channel\",\"senderId\":\"$alice\",\"content\":\"held\",\"messageId\":\"$message\",\"attachments\":[]}" \
  'flush_outbox {}')
check "marking twice answers null both times (${replies[0]} ${replies[1]})" test "${replies[0]}${replies[1]}" = '{"ok":null}{"ok":null}'
check "the send's delivery is refused as client_outdated (${replies[2]})" test "${replies[2]}" = '{"error":"client_outdated"}'
check "a flush delivers nothing and keeps it queued (${replies[3]})" \
  test "$(jq -c '[.ok.delivered, .ok.failed]' <<<"${replies[3]}")" = "[[],[\"$message\"]]"
check "nothing was posted" test "$(envelopes)" = 0
mapfile -t replies < <(batch_as "$alice_data" "$alice" 'clear_update_required {}' 'flush_outbox {}' 'flush_outbox {}')
check "once cleared, the flush delivers it (${replies[1]})" test "$(jq -c .ok.delivered <<<"${replies[1]}")" = "[\"$message\"]"
check "and the next flush has nothing left (${replies[2]})" test "$(jq -c .ok.delivered <<<"${replies[2]}")" = '[]'
check "the message was posted once" test "$(envelopes)" = 1

if [ "$failures" -ne 0 ]; then
  echo "--- batch stderr"; tail -20 "$batch_err"
  echo "$failures failure(s)"
  exit 1
fi
echo "all checks passed"
