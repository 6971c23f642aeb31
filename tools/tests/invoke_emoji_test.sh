#!/usr/bin/env bash
# Public files and custom emoji through the headless runner against a started testbed and
# its object store: alice uploads a PNG avatar and sets it; bob's address for it serves
# bytes that hash to its name, and once the stored object is damaged he refuses it. alice
# adds an animated emoji to her group; bob lists it and his emoji address serves the checked
# picture; the same picture in a second group is not stored twice; bob may not remove it;
# alice removes it from both groups and the collected object leaves the store.
# Usage: invoke_emoji_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"
trap '' PIPE

start_with_bob_in_alice_group_and_store
g1=$group

random_png "$work/avatar.png" 64 48
python3 "$(dirname "$0")/write_test_gif.py" "$work/party.gif" 120 90 12 8
avatar_sha=$(sha256sum "$work/avatar.png" | cut -d' ' -f1)
sha_of() { sha256sum "$1" | cut -d' ' -f1; }
store_puts() { store_control /_test/store/requests | jq '[.requests[] | select(.method == "PUT" and (.path | contains("/emoji/")))] | length'; }
store_keys() { store_control /_test/store/objects | jq -r '.objects[].key'; }

# ---- The avatar
upload=$(python3 -c 'import json,sys; print("upload_public_file " + json.dumps({"prefix": "avatars/" + sys.argv[2], "data": list(open(sys.argv[1], "rb").read()), "contentType": "image/png"}))' "$work/avatar.png" "$alice")
mapfile -t replies < <(batch_as "$alice_data" "$alice" "$upload")
key=$(jq -r .ok.key <<<"${replies[0]}")
check "alice's avatar is stored as avatars/<alice>/<sha>.png (${replies[0]:0:200})" test "$key" = "avatars/$alice/$avatar_sha.png"
mapfile -t replies < <(batch_as "$alice_data" "$alice" "update_user_profile {\"userId\":\"$alice\",\"avatarUrl\":\"$key\"}")
check "alice sets it as her profile photo (${replies[0]:0:160})" grep -q '^{"ok"' <<<"${replies[0]}"

open_batch "$bob_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" >/dev/null
say "get_user_profile {\"userId\":\"$alice\"}" >"$work/profile.json"
say "get_public_file_url {\"key\":\"$key\"}" >"$work/avatar-url.json"
url=$(jq -r '.ok // .error' "$work/avatar-url.json")
curl -sS -o "$work/avatar-served.png" "$url"
close_batch
check "bob sees alice's avatar key in her profile ($(head -c 200 "$work/profile.json"))" grep -q "$key" "$work/profile.json"
check "bob's get_public_file_url answers a loopback address ($url)" grep -Eq "^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{64}/$avatar_sha\$" <<<"$url"
check "and its bytes hash to the name" test "$(sha_of "$work/avatar-served.png")" = "$avatar_sha"

store_control /_test/store/corrupt -H 'content-type: application/json' --data-binary "{\"key\":\"$key\",\"offset\":100}" >/dev/null
mapfile -t replies < <(batch_as "$bob_data" "$bob" "get_public_file_url {\"key\":\"$key\"}")
check "after the store damaged it, a new unlock refuses it (${replies[0]:0:200})" \
  grep -q "public object $key failed its content-hash check (got [0-9a-f]\{64\}); refusing to render substituted bytes" <<<"${replies[0]}"

# ---- The emoji
added=$(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "upload_group_emoji {\"groupId\":\"$g1\",\"shortcode\":\"party\",\"path\":\"$work/party.gif\"}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$work/party.gif" 2>>"$work/batch.err" | tail -n 1)
hash=$(jq -r .ok.content_hash <<<"$added")
check "alice adds \"party\" to her group from the picked GIF (${added:0:220})" \
  test "$(jq -r '.ok.content_type + " " + (.ok.animated | tostring)' <<<"$added")" = "image/gif true"
typed=$(batch_as "$alice_data" "$alice" "upload_group_emoji {\"groupId\":\"$g1\",\"shortcode\":\"typed\",\"path\":\"$work/party.gif\"}")
check "a path that no dialog picked is refused (${typed:0:160})" grep -q 'that location was not chosen in a file dialog on this device' <<<"$typed"

open_batch "$bob_data"
say 'get_session {}' >/dev/null
say "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" >/dev/null
say "list_usable_emoji {\"userId\":\"$bob\"}" >"$work/usable.json"
say "get_emoji_url {\"contentHash\":\"$hash\"}" >"$work/emoji-url.json"
emoji_url=$(jq -r '.ok // .error' "$work/emoji-url.json")
curl -sS -o "$work/emoji-served.gif" "$emoji_url"
close_batch
lists_party() { jq -e --arg h "$hash" '.ok | any(.shortcode == "party" and .content_hash == $h)' "$work/usable.json" >/dev/null; }
check "bob's list_usable_emoji lists it ($(head -c 200 "$work/usable.json"))" \
  lists_party
check "get_emoji_url serves at most 49,152 bytes ($(stat -c %s "$work/emoji-served.gif"))" test "$(stat -c %s "$work/emoji-served.gif")" -le 49152
check "and they hash to the emoji's name" test "$(sha_of "$work/emoji-served.gif")" = "$hash"

new_group_with_channel "$alice_data" "$alice"
g2=$group
puts_before=$(store_puts)
added2=$(printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" \
  "upload_group_emoji {\"groupId\":\"$g2\",\"shortcode\":\"party\",\"path\":\"$work/party.gif\"}" |
  VENLOX_DATA_DIR=$alice_data "$invoke" --batch --grant "$work/party.gif" 2>>"$work/batch.err" | tail -n 1)
check "the same picture in a second group has the same hash (${added2:0:160})" test "$(jq -r .ok.content_hash <<<"$added2")" = "$hash"
check "and makes no second PUT ($puts_before before, $(store_puts) after)" test "$(store_puts)" = "$puts_before"

mapfile -t replies < <(batch_as "$bob_data" "$bob" "remove_group_emoji {\"groupId\":\"$g1\",\"shortcode\":\"party\"}")
check "bob, not an administrator, cannot remove it (${replies[0]:0:160})" grep -q '403' <<<"${replies[0]}"
emoji_key=$(store_keys | grep "^emoji/$hash\.gif\$")
check "the store holds the emoji once ($emoji_key)" test -n "$emoji_key"
mapfile -t replies < <(batch_as "$alice_data" "$alice" "remove_group_emoji {\"groupId\":\"$g1\",\"shortcode\":\"typed\"}" \
  "remove_group_emoji {\"groupId\":\"$g1\",\"shortcode\":\"party\"}")
check "an unknown shortcode is refused (${replies[0]:0:120})" grep -q '404' <<<"${replies[0]}"
check "alice removes it from the first group (${replies[1]:0:120})" test "${replies[1]}" = '{"ok":null}'
check "the second group still uses the stored picture" eval 'store_keys | grep -qx "$emoji_key"'
mapfile -t replies < <(batch_as "$alice_data" "$alice" "remove_group_emoji {\"groupId\":\"$g2\",\"shortcode\":\"party\"}")
check "alice removes it from the second group (${replies[0]:0:120})" test "${replies[0]}" = '{"ok":null}'
# The listing must answer (the avatar is still stored) before its lack of the key means anything.
check "and the collected object is gone from the store" \
  eval 'keys=$(store_keys) && test -n "$keys" && ! grep -qx "$emoji_key" <<<"$keys"'

echo "$failures failure(s)"
test "$failures" -eq 0
