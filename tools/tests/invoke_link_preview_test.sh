#!/usr/bin/env bash
# Link previews through the headless runner, against the testbed's web site admitted as the
# one test site: a new account's switch is on; a page gives its title, description and a
# staged JPEG of at most 600 x 600; the draft sent with a message reaches a member's row with
# its image reference, which opens through get_media_url; switched off, or in strict overlay
# mode even while locked, the answer is null and the site sees no request; the switch takes a
# boolean only.
# Usage: invoke_link_preview_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group_and_store

web_port=$(jq -r .web_port "$work/ports.json")
export VENLOX_TEST_PREVIEW_SITE=127.0.0.1:$web_port VENLOX_TEST_PREVIEW_CERT=$work/testbed/cert.pem
site=https://127.0.0.1:$web_port
python3 - "$work/picture.png" <<'PY'
import struct, sys, zlib
w, h = 1200, 800
raw = b"".join(b"\0" + b"".join(bytes((x * 255 // w, y * 255 // h, 120)) for x in range(w)) for y in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
PY
web_page() { control /_test/web/pages -H 'content-type: application/json' --data-binary "$1" >/dev/null; }
base64 -w0 "$work/picture.png" | jq -Rc '{path: "/img/card.png", headers: {"Content-Type": "image/png"}, body_base64: .}' >"$work/card.json"
control /_test/web/pages -H 'content-type: application/json' --data-binary @"$work/card.json" >/dev/null
web_page '{"path":"/article","headers":{"Content-Type":"text/html; charset=utf-8"},"body":"<html><head><title>Element title</title><meta property=\"og:title\" content=\"The article\"><meta name=\"description\" content=\"What it is about\"><meta property=\"og:image\" content=\"/img/card.png\"></head><body></body></html>"}'
web_requests() { control /_test/web/requests | jq length; }
json_holds() { local json=$1; shift; jq -e "$@" <<<"$json" >/dev/null; }

# ---- Fetch and send in one runner: the staged picture lives in its process
url="$site/article"
message=$(VENLOX_DATA_DIR=$alice_data "$invoke" new_message_id 2>>"$work/batch.err" | jq -r .)
open_batch "$alice_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" >/dev/null
enabled=$(say 'get_link_previews_enabled {}')
check "a new account has link previews on ($enabled)" test "$enabled" = '{"ok":true}'
fetched=$(say "fetch_link_preview {\"url\":\"$url\"}")
draft=$(jq -c .ok <<<"$fetched")
check "the preview has the url as sent, the og title and the description (${fetched:0:200})" json_holds "$draft" \
  --arg u "$url" '.url == $u and .title == "The article" and .description == "What it is about"'
check "its image is a staged JPEG within 600 x 600 with a data address" json_holds "$draft" \
  '.image | (.stagedId | test("^[0-9A-HJKMNP-TV-Z]{26}$")) and .width == 600 and .height == 400 and (.dataUrl | startswith("data:image/jpeg;base64,/9j/"))'
check "the keys come in their order" test "$(jq -c 'keys_unsorted' <<<"$draft")" = '["url","title","description","image"]'
sent=$(say "send_message $(jq -nc --arg c "$channel" --arg s "$alice" --arg m "$message" --arg u "$url" --argjson p "$draft" \
  '{conversationId: $c, senderId: $s, content: ("read this " + $u), messageId: $m, attachments: [], linkPreview: $p}')")
check "the message goes out with the draft (${sent:0:160})" test "$(jq -r .ok.id <<<"$sent")" = "$message"
say 'set_link_previews_enabled {"enabled":false}' >"$work/off.json"
before=$(web_requests)
off=$(say "fetch_link_preview {\"url\":\"$url\"}")
check "switched off, the answer is null ($off)" test "$off" = '{"ok":null}'
check "switched off, the site got no request" test "$(web_requests)" = "$before"
check "the switch reads back off" test "$(say 'get_link_previews_enabled {}')" = '{"ok":false}'
refused=$(say 'set_link_previews_enabled {"enabled":"false"}')
check "\"false\" as text is refused ($refused)" grep -q '"error":"invalid args `enabled` for command `set_link_previews_enabled`' <<<"$refused"
check "and changes nothing" test "$(say 'get_link_previews_enabled {}')" = '{"ok":false}'
say 'set_link_previews_enabled {"enabled":true}' >/dev/null
close_batch

mapfile -t replies < <(batch_as "$bob_data" "$bob" \
  "ingest_channel_envelopes {\"userId\":\"$bob\",\"channelId\":\"$channel\"}" \
  "read_channel_messages {\"channelId\":\"$channel\",\"limit\":50}")
bob_preview=$(jq -c --arg id "$message" '.ok.messages[] | select(.id == $id) | .link_preview' <<<"${replies[1]}")
check "bob's row carries the preview and its image reference ($bob_preview)" json_holds "$bob_preview" \
  --arg u "$url" '(if type == "string" then fromjson else . end) | .url == $u and .title == "The article" and
   (.image | (.key | startswith("media/")) and .ct == "image/jpeg" and .w == 600 and .h == 400)'

# ---- Bob opens the row's picture the way the page opens any attachment, with the key scope
# the page reads from it ("content" for a shared object of format 2, else the channel's key
# of version "kv"). It serves the row's JPEG: its size and its sides.
preview_image_args=$(jq -c --arg c "$channel" '(if type == "string" then fromjson else . end) | .image |
  {r2Key: .key, contentHash: .hash, contentType: .ct, sha256: .sha,
   keyScope: (if .v == 2 then {kind: "content"} else {kind: "conversation", conversation_id: $c, key_version: .kv} end)}' \
  <<<"$bob_preview")
row_image=$(jq -c '(if type == "string" then fromjson else . end) | .image | [.size, .w, .h]' <<<"$bob_preview")
open_unlocked_batch "$bob_data" "$bob"
say "get_media_url $preview_image_args" >"$work/preview-url.json"
preview_address=$(jq -r '.ok // .error' "$work/preview-url.json")
check "get_media_url opens bob's preview picture at a loopback address ($preview_address)" \
  grep -Eq '^http://127\.0\.0\.1:[0-9]+/' <<<"$preview_address"
curl -sS -o "$work/opened-preview.jpg" "$preview_address"
check "the address serves JPEG bytes ($(head -c 3 "$work/opened-preview.jpg" | od -An -tx1 | tr -d ' '))" \
  test "$(head -c 3 "$work/opened-preview.jpg" | od -An -tx1 | tr -d ' ')" = ffd8ff
# The byte count, then the sides from the JPEG's start-of-frame segment.
served=$(python3 - "$work/opened-preview.jpg" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
i, sides = 2, None
while i + 4 <= len(data) and data[i] == 0xFF:
    marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
    if marker in (0xC0, 0xC1, 0xC2):
        h, w = struct.unpack(">HH", data[i + 5:i + 9])
        sides = [w, h]
        break
    i += 2 + length
print([len(data)] + (sides or []))
PY
)
check "of the row's size and sides ($served, the row says $row_image)" test "${served// /}" = "$row_image"
close_batch

# ---- Strict overlay: null before anything, even with no account unlocked. A chosen server's
# own deployment turns the configured overlay off, so this runner has none chosen.
before=$(web_requests)
strict=$(printf '%s\n' "fetch_link_preview {\"url\":\"$url\"}" | VENLOX_OVERLAY=strict VENLOX_DATA_DIR=$work/unjoined "$invoke" --batch 2>>"$work/batch.err")
check "in strict overlay mode a locked runner answers null ($strict)" test "$strict" = '{"ok":null}'
locked=$(printf '%s\n' "fetch_link_preview {\"url\":\"$url\"}" | VENLOX_DATA_DIR=$work/unjoined "$invoke" --batch 2>>"$work/batch.err")
check "without it a locked runner is not signed in ($locked)" grep -q 'core_error:not_signed_in: Not signed in' <<<"$locked"
check "neither reached the site" test "$(web_requests)" = "$before"

echo "$failures failure(s)"
test "$failures" -eq 0
