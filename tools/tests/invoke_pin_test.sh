#!/usr/bin/env bash
# The PIN lock through the headless runner against a started testbed: a first PIN after
# sign-in, unlock and lock in later processes, a change, two processes counting wrong PINs
# at once, a change stopped at each keystore write as a crash would stop it, and the
# lockout after ten wrong PINs.
# Usage: invoke_pin_test.sh <venlox-invoke> <venlox-testbed>
set -uo pipefail
source "$(dirname "$0")/testbed_session.sh"

start_testbed
data=$work/data
join "$data"

# A whole batch in a process of its own; prints the replies, one a line.
batch() { printf '%s\n' "$@" | VENLOX_DATA_DIR=$data "$invoke" --batch 2>>"$work/batch.err"; }
unlock_line() { echo "unlock {\"userId\":\"$user_id\",\"pin\":\"$1\"}"; }

# Sign-in, then the first PIN in the same process: the keys live only in its memory.
open_batch "$data"
say 'request_otp {"email":"alice@example.test"}' >/dev/null
reply=$(say "verify_otp {\"email\":\"alice@example.test\",\"code\":\"$(code_for alice@example.test)\"}")
user_id=$(jq -r .ok.id <<<"$reply")
reply=$(say 'get_unlock_state {}')
check "before a PIN the gate asks for one" test "$(jq -c '.ok | [.pin_set, .is_unlocked]' <<<"$reply")" = '[false,true]'
reply=$(say 'set_pin {"newPin":"1234"}')
check "set_pin answers null ($reply)" test "$reply" = '{"ok":null}'
reply=$(say 'get_unlock_state {}')
check "pin_set and is_unlocked after the first PIN" \
  test "$(jq -c '.ok | [.last_active_user == "'"$user_id"'", .pin_set, .is_unlocked]' <<<"$reply")" = '[true,true,true]'
reply=$(say 'set_message_retention {"days":30}')
check "the database opened by the first PIN takes a write ($reply)" test "$reply" = '{"ok":null}'
close_batch

# A new process starts locked.
reply=$(VENLOX_DATA_DIR=$data "$invoke" get_unlock_state '{}' 2>>"$work/batch.err")
check "a new process is locked ($reply)" test "$(jq -c '[.is_unlocked, .pin_set]' <<<"$reply")" = '[false,true]'
mapfile -t replies < <(batch "$(unlock_line 0000)" "$(unlock_line 1234)" 'get_message_retention {}' 'lock {}' \
  'get_message_retention {}' 'get_unlock_state {}' 'lock {}')
check "a wrong PIN: 9 attempts remaining (${replies[0]})" \
  test "${replies[0]}" = '{"error":"pin incorrect; 9 attempts remaining"}'
check "the right PIN unlocks (${replies[1]})" \
  test "${replies[1]}" = "{\"ok\":{\"user_id\":\"$user_id\",\"attempts_remaining\":null}}"
check "the database reads its row after the unlock (${replies[2]})" test "${replies[2]}" = '{"ok":30}'
check "lock answers null" test "${replies[3]}" = '{"ok":null}'
check "after lock the database is closed (${replies[4]})" test "${replies[4]}" = '{"error":"local database not open"}'
check "after lock the gate shows the PIN screen" \
  test "$(jq -c '.ok | [.is_unlocked, .pin_set]' <<<"${replies[5]}")" = '[false,true]'
check "locking twice is fine" test "${replies[6]}" = '{"ok":null}'

# A change on an unlocked account; afterwards only the new PIN unlocks.
mapfile -t replies < <(batch "$(unlock_line 1234)" 'set_pin {"oldPin":"1234","newPin":"5678"}' 'get_message_retention {}')
check "the change answers null (${replies[1]})" test "${replies[1]}" = '{"ok":null}'
check "the database stays open through the change" test "${replies[2]}" = '{"ok":30}'
mapfile -t replies < <(batch "$(unlock_line 1234)" "$(unlock_line 5678)")
check "the old PIN no longer opens (${replies[0]})" test "${replies[0]}" = '{"error":"pin incorrect; 9 attempts remaining"}'
check "the new PIN does" grep -q '"attempts_remaining":null' <<<"${replies[1]}"

# Two processes each try three wrong PINs at the same moment: all six count.
batch "$(unlock_line 0000)" "$(unlock_line 0001)" "$(unlock_line 0002)" >"$work/racer1" &
racer1=$!
batch "$(unlock_line 0003)" "$(unlock_line 0004)" "$(unlock_line 0005)" >"$work/racer2" &
racer2=$!
wait "$racer1" "$racer2"
reply=$(batch "$(unlock_line 0006)")
check "after 3 + 3 concurrent wrong PINs the next one leaves 3 ($reply)" \
  test "$reply" = '{"error":"pin incorrect; 3 attempts remaining"}'
check "no concurrent check was refused" bash -c "! grep -q 'another process' '$work/racer1' '$work/racer2'"

# A change stopped after each of its keystore writes and deletes in turn: the next process
# unlocks with the new PIN or the old one, and the database opens with its row.
current=5678
batch "$(unlock_line $current)" >/dev/null
for point in 1 2 3 4 5 6 7 8 9; do
  next=$([ "$current" = 1234 ] && echo 5678 || echo 1234)
  printf '%s\n' "$(unlock_line $current)" "set_pin {\"oldPin\":\"$current\",\"newPin\":\"$next\"}" |
    VENLOX_CRASH_AT="set_pin:$point" VENLOX_DATA_DIR=$data "$invoke" --batch >/dev/null 2>>"$work/batch.err"
  status=$?
  check "set_pin stopped at write $point (status $status)" test "$status" = 86
  mapfile -t replies < <(batch "$(unlock_line $next)" 'get_message_retention {}')
  if grep -q '"attempts_remaining":null' <<<"${replies[0]}"; then
    current=$next
  else
    mapfile -t replies < <(batch "$(unlock_line $current)" 'get_message_retention {}')
  fi
  check "after a stop at write $point PIN $current unlocks (${replies[0]})" grep -q '"attempts_remaining":null' <<<"${replies[0]}"
  check "and the database opens with its row (${replies[1]:-})" test "${replies[1]:-}" = '{"ok":30}'
done

# Ten wrong PINs in a row: the tenth wipes the PIN material.
lines=()
for i in 0 1 2 3 4 5 6 7 8 9; do lines+=("$(unlock_line 000$i)"); done
mapfile -t replies < <(batch "${lines[@]}" "$(unlock_line $current)" 'get_unlock_state {}')
check "the ninth wrong PIN leaves 1 (${replies[8]})" test "${replies[8]}" = '{"error":"pin incorrect; 1 attempts remaining"}'
check "the tenth locks out (${replies[9]})" test "${replies[9]}" = '{"error":"pin locked out; use Secret Key recovery"}'
check "then no PIN is set (${replies[10]})" test "${replies[10]}" = "{\"error\":\"PIN not set for user $user_id\"}"
check "and the gate asks for a new one" test "$(jq -c '.ok.pin_set' <<<"${replies[11]}")" = false

[ "$failures" -eq 0 ] || tail -n 30 "$work/batch.err"
echo "$failures failure(s)"
test "$failures" -eq 0
