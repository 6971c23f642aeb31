#!/usr/bin/env bash
# Start-up of the real window for a returning user: the time from starting `venlox` to the PIN
# page drawn, and from the PIN's fourth digit to the first conversation list drawn (the
# sidebar's channel tree or direct-message list with its rows). alice has a group with two
# text channels and direct messages with bob and carol, and has listed them once (so her
# database keeps the saved copy of her lists, as a returning user's does); startup_seed stores <messages>
# messages over those four conversations after the program's own unlock, with read cursors
# a few messages before each end. Every launch starts from a fresh copy of the seeded data
# folder and of the testbed's folder, under one private Xvfb, the window pinned to
# <cores>; a page script stamps the PIN page (present and two animation frames later), the
# fourth digit (typed with xdotool) and the list, and the shell stamps the launch just
# before the program starts. Prints each launch and the medians, for the seeded account, for
# the same account while the database's upkeep runs, and for the same account with no
# messages. The upkeep runs in two ways: "<messages>-check", whose data folder has forgotten
# that this build checked the search index and the unread counters (the first start of a new
# build), and "<messages>-reindex", whose index is also of an older text version, so every
# message is indexed again; the first window of each stays until the upkeep has ended, which
# is timed from the PIN too. When startup_floor was built beside the seeder, the
# engine's floor goes first: the smallest window on the same web engine (one text field), timed
# in the same way, which shows how much of the start is the engine's own.
# Usage: bench/startup_window.sh <venlox-invoke> <venlox-testbed> <venlox> <startup_seed>
#        [launches (5)] [messages (1000000)] [cores (12,13)]
set -uo pipefail
venlox=$3
seeder=$4
launches=${5:-5}
messages=${6:-1000000}
cores=${7:-12,13}
set -- "$1" "$2"
source "$(dirname "$0")/../tools/tests/testbed_session.sh"
source "$(dirname "$0")/../desktop/window/tests/window_session.sh"
for tool in Xvfb xdotool dbus-run-session jq; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
window_pid=
xvfb_pid=
# stop_window: the window's session ends with everything it started (end_window).
stop_window() { end_window "$window_pid"; window_pid=; }
trap 'stop_window; [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; stop_testbed; rm -rf "$work"' EXIT
# A stopped run cleans up as a finished one does.
trap 'exit 143' TERM INT

# The world: alice's group with its default channel and a second one, bob a member, and
# alice's direct messages with bob and with carol.
start_with_alice_group
bob_data=$work/bob
bob=$(enrol bob@example.test "$bob_data")
join_bob_by_invite
carol=$(enrol carol@example.test "$work/carol")
second=$(batch_as "$alice_data" "$alice" \
  "create_channel {\"groupId\":\"$group\",\"name\":\"random\",\"channelType\":\"text\",\"creatorId\":\"$alice\"}" |
  jq -r .ok.id)
dm_bob=$(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$bob\"]}" | jq -r .ok.id)
dm_carol=$(batch_as "$alice_data" "$alice" "create_dm_channel {\"creatorId\":\"$alice\",\"memberIds\":[\"$carol\"]}" |
  jq -r .ok.id)
for id in "$second" "$dm_bob" "$dm_carol"; do
  [ -n "$id" ] && [ "$id" != null ] || { echo "FAIL: the world was not made (channel $second, DMs $dm_bob $dm_carol)"; exit 1; }
done
# alice has seen her lists before, as a returning user has: the listings keep the saved copy
# of the directory in her database, which the first screen after the PIN draws from.
listed=$(batch_as "$alice_data" "$alice" "list_user_groups_with_channels {\"userId\":\"$alice\"}" \
  "list_dm_channels {\"userId\":\"$alice\"}" | jq -s '[.[].ok | length] | add')
[ "$listed" = 3 ] || { echo "FAIL: alice's lists did not read back (a group and two DMs; $listed listed)"; exit 1; }
stop_testbed

# snapshot <name>: the testbed's folder and alice's data folder as they are now.
snapshot() { rm -rf "$work/snap-$1"; mkdir -p "$work/snap-$1"; cp -a "$work/testbed" "$alice_data" "$work/snap-$1/"; }
# restore <name>: both folders back as the snapshot holds them, in their own places.
restore() { rm -rf "$work/testbed" "$alice_data"; cp -a "$work/snap-$1/testbed" "$work/snap-$1/alice" "$work/"; }
snapshot world
# seed <count>: the world with <count> messages, kept as the snapshot "<count>".
seed() {
  restore world
  start_testbed
  local started=$SECONDS
  VENLOX_DATA_DIR=$alice_data taskset -c "$cores" "$seeder" "$alice" 1234 "$1" \
    "$channel:8:$alice,$bob" "$second:4:$bob,$alice" "$dm_bob:2:$bob,$alice" "$dm_carol:1:$carol,$alice" \
    >"$work/seed-$1.json" 2>>"$work/seed.err" || { echo "FAIL: seeding $1 messages"; tail -5 "$work/seed.err"; exit 1; }
  echo "seeded $1 messages in $((SECONDS - started)) s: $(cat "$work/seed-$1.json")"
  # What the program reads back: the stored counts, the unread counts and the channel's newest
  # message, so a seeding the program cannot read fails here rather than timing an empty list.
  local stored read
  stored=$(jq '[.conversations[].messages] | add // 0' "$work/seed-$1.json")
  mapfile -t read < <(batch_as "$alice_data" "$alice" "get_unread_counts {\"userId\":\"$alice\"}" \
    "read_channel_messages {\"channelId\":\"$channel\",\"limit\":1}")
  echo "unread counts: $(jq -c .ok <<<"${read[0]}"); newest in the channel: $(jq -c '.ok.messages[0] | {sent_at, content}' <<<"${read[1]}")"
  check "the seeding stored $1 messages" test "$stored" = "$1"
  if [ "$1" != 0 ]; then
    check "the program reads the seeded channel" test "$(jq '.ok.messages | length' <<<"${read[1]}")" = 1
  fi
  stop_testbed
  snapshot "$1"
}
seed 0
seed "$messages"
# owe_upkeep <check|reindex>: the seeded world again, owing that upkeep at its next unlock, kept
# as the snapshot "<messages>-<check|reindex>".
owe_upkeep() {
  restore "$messages"
  start_testbed
  VENLOX_DATA_DIR=$alice_data STARTUP_SEED_UPKEEP=$1 taskset -c "$cores" "$seeder" "$alice" 1234 0 \
    "$channel:1:$alice" >/dev/null 2>>"$work/seed.err" || { echo "FAIL: owing the $1"; tail -5 "$work/seed.err"; exit 1; }
  stop_testbed
  snapshot "$messages-$1"
}
owe_upkeep check
owe_upkeep reindex
echo "data folder with $messages messages: $(du -sh "$work/snap-$messages/alice" | cut -f1)"

start_xvfb
mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run"
# The page's stamps, each a console line "[startup] <what> <Date.now()>".
cat >"$work/startup.js" <<'JS'
(() => {
  const stamp = (what, extra) => console.log('[startup] ' + what + ' ' + Date.now() + (extra ? ' ' + extra : ''));
  const twoFrames = (then) => requestAnimationFrame(() => requestAnimationFrame(then));
  // Checks `found` on every frame; once it answers, stamps two frames later.
  const whenDrawn = (what, found) => {
    const look = () => {
      const seen = found();
      if (seen) twoFrames(() => stamp(what, seen));
      else requestAnimationFrame(look);
    };
    look();
  };
  // When the page's navigation began: what comes before it is the program's and the web
  // view's own start.
  console.log('[startup] page-started ' + Math.round(performance.timeOrigin));
  whenDrawn('pin-drawn', () => (document.querySelector('[data-testid="pin-entry"] input') ? 'shown' : null));
  // Where the page's own part went, in milliseconds after its navigation began: the page's
  // HTML in, the document's content loaded, the page's own marks (its main script's modules
  // run, the translations in, the index's answer, the first render asked for), the frame that
  // first finds the PIN entry, and the fonts its layout asked for all in.
  const since = (ms) => (ms > 0 ? Math.round(ms) : '-');
  let pinFound = 0;
  let fontsIn = 0;
  const findPin = () => {
    if (!document.querySelector('[data-testid="pin-entry"] input')) return requestAnimationFrame(findPin);
    pinFound = performance.now();
    // The fonts that the layout of that frame asked for (by the next frame, it has run).
    requestAnimationFrame(() => document.fonts.ready.then(() => (fontsIn = performance.now())));
  };
  findPin();
  whenDrawn('page-stages', () => {
    if (!pinFound || !fontsIn) return null;
    const nav = performance.getEntriesByType('navigation')[0];
    const marks = performance.getEntriesByType('mark').map((m) => m.name.replace(/^venlox:/, '') + '=' + since(m.startTime));
    return ['html-in=' + since(nav?.responseEnd), 'content-loaded=' + since(nav?.domContentLoadedEventStart), ...marks,
      'pin-found=' + since(pinFound), 'fonts-in=' + since(fontsIn)].join(' ');
  });
  // The boxes take a digit on its key press (the default is prevented, so no input event
  // follows): the fourth digit is a digit key while the other three boxes are filled.
  const filledBoxes = () =>
    [...document.querySelectorAll('[data-testid="pin-entry"] input')].filter((input) => input.value !== '').length;
  const onKey = (event) => {
    if (!/^[0-9]$/.test(event.key) || !event.target.closest?.('[data-testid="pin-entry"]') || filledBoxes() < 3) return;
    document.removeEventListener('keydown', onKey, true);
    stamp('pin-entered');
    whenDrawn('list-drawn', () => {
      const rows = document.querySelectorAll(
        'nav.sidebar-content [data-tree-row="channel"], nav.sidebar-content a.sidebar-row[href*="/dms/"]');
      return rows.length > 0 ? 'rows=' + rows.length : null;
    });
  };
  document.addEventListener('keydown', onKey, true);
})();
JS

stamp_of() { grep -ho "\[startup\] $1 [0-9]*" "$2.out" "$2.err" 2>/dev/null | head -1 | awk '{print $3}'; }
# launch <name> <n>: one start of the window on a fresh copy of the snapshot; appends
# "<to PIN page> <PIN to list>" in milliseconds to $work/times-<name>.
launch() {
  local name=$1 n=$2 log=$work/window-$1-$2 upkept=
  restore "$name"
  start_testbed
  # The launch stamp is taken by the shell that then becomes the program, so the session
  # bus's start is not counted.
  marked_session env DISPLAY="$display" VENLOX_DATA_DIR="$alice_data" XDG_RUNTIME_DIR="$work/run" HOME="$work/home" \
    VENLOX_DEV_SCRIPT="$work/startup.js" VENLOX_SHELL_TRACE=1 \
    dbus-run-session -- taskset -c "$cores" sh -c 'date +%s%3N >"$1.launched"; exec "$2"' sh "$log" "$venlox" \
    >"$log.out" 2>"$log.err" &
  window_pid=$!
  if ! wait_for_line 60 '\[startup\] pin-drawn' "$log.err" && ! wait_for_line 1 '\[startup\] pin-drawn' "$log.out"; then
    echo "FAIL: launch $n of $name: no PIN page"; tail -5 "$log.err"
  else
    sleep 1
    DISPLAY=$display xdotool type --delay 80 1234
    if ! wait_for_line 180 '\[startup\] list-drawn' "$log.err" && ! wait_for_line 1 '\[startup\] list-drawn' "$log.out"; then
      echo "FAIL: launch $n of $name: no conversation list after the PIN"; tail -5 "$log.err"
    fi
    # Where the upkeep runs, the first launch's window stays until it has ended: its last line
    # is the check's outcome, or the frequent words counted after a reindex.
    case $name-$n in
      *-check-1 | *-reindex-1)
        if wait_for_line 900 '\[search\] \(index upkeep: Checked\|term counts: \)' "$log.err"; then
          upkept=$(date +%s%3N)
        else
          echo "FAIL: launch $n of $name: the upkeep did not end"; tail -5 "$log.err"
          failures=$((failures + 1))
        fi
        ;;
    esac
  fi
  local launched page pin entered list
  launched=$(cat "$log.launched" 2>/dev/null)
  page=$(stamp_of page-started "$log")
  pin=$(stamp_of pin-drawn "$log")
  entered=$(stamp_of pin-entered "$log")
  list=$(stamp_of list-drawn "$log")
  # Where the program's own start went before the page: each stage the shell traces, in
  # milliseconds after the launch.
  local stages
  stages=$(grep -ho '\[startup\] native [a-z-]* [0-9]*' "$log.out" "$log.err" 2>/dev/null |
    awk -v at="${launched:-0}" '{printf "%s%s +%d", sep, $3, $4 - at; sep = ", "}')
  stop_window
  stop_testbed
  if [ -n "$launched" ] && [ -n "$pin" ] && [ -n "$entered" ] && [ -n "$list" ]; then
    echo "$((pin - launched)) $((list - entered))" >>"$work/times-$name"
    [ -n "$upkept" ] && echo "$((upkept - entered))" >>"$work/upkeep-$name"
    printf '%s messages, launch %s: PIN page drawn %s ms after start (the page began at %s ms), list drawn %s ms after the PIN (%s)\n' \
      "$name" "$n" "$((pin - launched))" "$((${page:-launched} - launched))" "$((list - entered))" \
      "$(grep -ho '\[startup\] list-drawn [0-9]* rows=[0-9]*' "$log.out" "$log.err" | head -1 | awk '{print $4}')"
    [ -n "$stages" ] && echo "  native start: $stages"
    [ -n "$upkept" ] && echo "  the upkeep ended $((upkept - entered)) ms after the PIN"
    grep -ho '\[startup\] page-stages [0-9]* .*' "$log.out" "$log.err" 2>/dev/null | head -1 |
      awk '{$1 = ""; $2 = ""; $3 = ""; sub(/^ +/, ""); print "  page (ms after it began): " $0}'
  else
    failures=$((failures + 1))
  fi
}
# floor_launch <n>: one start of the engine's floor program (startup_floor, beside the seeder),
# timed as the program's launches are; appends its milliseconds to $work/times-floor.
floor_launch() {
  local log=$work/floor-$1 drawn launched
  marked_session env DISPLAY="$display" XDG_RUNTIME_DIR="$work/run" HOME="$work/home" \
    dbus-run-session -- taskset -c "$cores" sh -c 'date +%s%3N >"$1.launched"; exec "$2"' sh "$log" "$floor" \
    >"$log.out" 2>"$log.err" &
  window_pid=$!
  if wait_for_line 60 '^[0-9]\{13\}$' "$log.out"; then
    drawn=$(grep -m1 -x '[0-9]\{13\}' "$log.out")
    launched=$(cat "$log.launched")
    echo "$((drawn - launched))" >>"$work/times-floor"
    echo "engine floor, launch $1: its field drawn $((drawn - launched)) ms after start"
  else
    echo "FAIL: engine floor launch $1 drew nothing"; tail -3 "$log.err"
    failures=$((failures + 1))
  fi
  stop_window
}
median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "none"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load before the launches: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores; window on cores $cores"
# The engine's floor first, on the same display and cores: the smallest window on the same web
# engine (one text field), when its program was built beside the seeder.
floor=$(dirname "$seeder")/startup_floor
if [ -x "$floor" ]; then
  for n in $(seq 1 "$launches"); do floor_launch "$n"; done
fi
for name in 0 "$messages" "$messages-check" "$messages-reindex"; do
  for n in $(seq 1 "$launches"); do launch "$name" "$n"; done
done
echo "load after the launches: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$work/times-floor" ]; then
  printf 'engine floor (a window with one text field on the same web engine), median of %s launches: %s ms\n' \
    "$(wc -l <"$work/times-floor")" "$(median <"$work/times-floor")"
fi
for name in 0 "$messages" "$messages-check" "$messages-reindex"; do
  [ -s "$work/times-$name" ] || continue
  printf '%s messages, median of %s launches: start to PIN page %s ms, PIN to conversation list %s ms\n' "$name" \
    "$(wc -l <"$work/times-$name")" "$(cut -d' ' -f1 "$work/times-$name" | median)" \
    "$(cut -d' ' -f2 "$work/times-$name" | median)"
  [ -s "$work/upkeep-$name" ] && printf '%s messages: PIN to the upkeep ended %s ms\n' "$name" "$(median <"$work/upkeep-$name")"
done
echo "$failures failed launch(es)"
test "$failures" -eq 0
