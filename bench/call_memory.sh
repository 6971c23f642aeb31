#!/usr/bin/env bash
# What alice's program holds before, during and after calls, in two real windows under one Xvfb
# display (alice's and bob's, each with its own data folder and private sound server) on the
# testbed and the stand-in room server. The figure is the proportional set size (Pss of
# /proc/<pid>/smaps_rollup) summed over alice's program and every process under it (its web
# processes, and the capture helper while it runs), in MiB. Read: idle after the sign-in, on the
# voice channel's page before joining, in a voice call with bob (after ~20 s in it) and 30 s after
# leaving it; then in a call where alice shares her screen (the capture helper reads the display,
# where a ticking clock keeps it changing) and 30 s after leaving that. Each figure is printed
# with its ratio to the idle one, its anonymous part (Pss_Anon), its private part (the pages no
# other process maps: Private_Clean + Private_Dirty, the unique set size) with that part's ratio
# to idle, and its split over the processes ("<name> <Pss>/<anonymous>/<private>"). The
# file-backed part of a Pss is shared out among every process that maps the same pages (bob's
# window, any other run of the program on the machine), so it moves with what else runs; the
# anonymous and private parts are alice's own, and compare between runs. Goals: idle under
# 170 MiB, and 30 s after each call within 20% of idle. While alice shares her screen, the CPU
# time of each window's processes over the held seconds is printed too (alice draws her own
# screen's preview, bob draws her screen on his stage), to keep the drawing's cost in sight.
# Usage: bench/call_memory.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox>
#        <venlox-capture-linux> [settle seconds (30)] [in-call seconds (20)]
# With VENLOX_BENCH_SMAPS_DIR set, each reading also keeps every process's smaps and its
# threads' names there (<dir>/<reading>/<name>-<pid>.smaps, .threads), to compare which
# mappings grew between readings.
set -uo pipefail
capture_helper=$(realpath "$5")
settle=${6:-30}
held=${7:-20}
source "$(dirname "$0")/../desktop/window/tests/window_check_start.sh" "$@"
need_tools pulseaudio Xvfb xdotool xclock jq
shots=$work/shots
mkdir -p "$shots"

start_voice_world
start_pulse alice 440
start_pulse bob 660
start_xvfb 1320x1000
xclock -display "$display" -update 1 -geometry 180x180+1100+810 >/dev/null 2>&1 &
clock_pid=$!
alice_pid= bob_pid=
trap 'end_window "$alice_pid" "$bob_pid"; stop_jobs "$clock_pid" "$xvfb_pid"; stop_pulses; stop_testbed; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT

# The page script both windows run; ROLE picks its part. Each step waits for the bench's word
# (a nudge of the window) before it goes on, so that the bench reads its figure between them.
driver() {
  cat <<JS
const ROLE = '$1', VOICE = '$voice', GROUP = '$group', ME = '$2';
$(page_script_helpers)
$(voice_page_helpers)
const ownScreen = () => all('[data-testid="stage-video"]').find((t) => (t.dataset.identity || '').startsWith('voice-' + ME) && t.dataset.kind === 'screen');
const framesDrawn = (el) => Number(el?.querySelector('[data-frames-drawn]')?.dataset.framesDrawn ?? 0);
const press = async (what, find, seconds = 60) => (await until('the ' + what + ' button', find, seconds)).click();
const voiceLink = () => document.querySelector('a[href="/groups/' + GROUP + '/voice/' + VOICE + '"]');
async function openVoiceChannel() {
  (await until('the voice channel in the sidebar', voiceLink)).click();
  await until('the voice channel page', () => document.querySelector('[data-testid="voice-stage"]'));
  await sleep(500);
  document.querySelector('.panel-close-row')?.click();
}
async function join(what) {
  await press('Join Voice', () => button('Join Voice'));
  await until('the Leave button', () => button('Leave'), 120);
  // bob joins first and is alone until alice joins him.
  if (ROLE === 'alice') await until('both in the call', () => tiles().length >= 2, 120);
  log(ROLE + ' is in the ' + what);
}
async function leave(what) {
  await press('Leave', () => button('Leave'));
  await until('out of the call', () => button('Join Voice'), 60);
  log(ROLE + ' left the ' + what);
}
async function alice() {
  await sleep(3000);
  await closePanel();
  log('alice is signed in');
  await heldUntilChecked('idle read', 600);
  await openVoiceChannel();
  log('alice is on the voice channel page');
  await heldUntilChecked('the page read', 600);
  await join('voice call');
  await heldUntilChecked('the voice call read', 600);
  await leave('voice call');
  await heldUntilChecked('after the voice call read', 600);
  await join('call with a screen share');
  await press('Share screen', () => button('Share screen'));
  await until('the own screen drawn', () => framesDrawn(ownScreen()) > 0, 90);
  log('alice shares her screen');
  await heldUntilChecked('the share read', 600);
  await leave('call with a screen share');
}
async function bob() {
  await sleep(3000);
  await closePanel();
  await openVoiceChannel();
  log('bob is on the voice channel page');
  for (const what of ['voice call', 'call with a screen share']) {
    await heldUntilChecked('alice to come', 600);
    await join(what);
    await heldUntilChecked('alice gone', 600);
    await leave(what);
  }
}
(ROLE === 'alice' ? alice() : bob()).catch((e) => log('stopped: ' + e.message));
JS
}
driver alice "$alice" >"$work/alice.js"
driver bob "$bob" >"$work/bob.js"

alice_only=(VENLOX_CAPTURE_BIN="$capture_helper" XDG_SESSION_TYPE=x11 WAYLAND_DISPLAY=)
open_alice_and_bob_windows

# tree_of <pid>: the process and every process under it, one pid a line.
tree_of() {
  local pid
  echo "$1"
  for pid in $(pgrep -P "$1"); do tree_of "$pid"; done
}
# pss_split: "<name> <Pss kB> <Pss_Anon kB> <private kB>" for alice's program and each process
# under it.
pss_split() {
  local program pid name kb
  program=$(pgrep -P "$alice_pid" -x venlox) || return 1
  for pid in $(tree_of "$program"); do
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    kb=$(awk '/^Pss:/ {p = $2} /^Pss_Anon:/ {a = $2} /^Private_(Clean|Dirty):/ {u += $2} END {if (p != "") print p, a, u}' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    [ -n "$kb" ] && echo "$name $kb"
  done
}
# keep_smaps <folder>: the smaps and thread names of alice's program and each process under it.
keep_smaps() {
  local program pid name
  mkdir -p "$1"
  program=$(pgrep -P "$alice_pid" -x venlox) || return
  for pid in $(tree_of "$program"); do
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    cp "/proc/$pid/smaps" "$1/$name-$pid.smaps" 2>/dev/null
    cat /proc/"$pid"/task/*/comm >"$1/$name-$pid.threads" 2>/dev/null
  done
}
# cpu_split <window pid>: "<name> <CPU ticks>" for that window's program and each process under it.
cpu_split() {
  local program pid
  program=$(pgrep -P "$1" -x venlox) || return 1
  for pid in $(tree_of "$program"); do
    echo "$(cat "/proc/$pid/comm" 2>/dev/null) $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null)"
  done
}
# cpu_used <who> <split before> <split after> <seconds>: each process's share of one core between them.
cpu_used() {
  printf '%s CPU over %s s: %s\n' "$1" "$4" "$(awk -v hz="$(getconf CLK_TCK)" -v s="$4" 'NR == FNR {t0[$1] += $2; next} {t1[$1] += $2}
    END {for (k in t1) if (k in t0) {printf "%s%s %.0f%%", sep, k, 100 * (t1[k] - t0[k]) / hz / s; sep = ", "}}' <(echo "$2") <(echo "$3"))"
}
declare -A figure=() private=()
idle_label='idle after the sign-in'
# read_figure <label>: alice's figure now, kept under its label and printed with the split.
read_figure() {
  local split total anon own ratio own_ratio
  split=$(pss_split) || { echo "FAIL: $1: alice's program is gone"; failures=$((failures + 1)); return; }
  total=$(awk '{s += $2} END {printf "%.1f", s / 1024}' <<<"$split")
  anon=$(awk '{s += $3} END {printf "%.1f", s / 1024}' <<<"$split")
  own=$(awk '{s += $4} END {printf "%.1f", s / 1024}' <<<"$split")
  figure[$1]=$total
  private[$1]=$own
  [ -n "${VENLOX_BENCH_SMAPS_DIR:-}" ] && keep_smaps "$VENLOX_BENCH_SMAPS_DIR/$(tr -c 'a-z0-9\n' - <<<"$1")"
  ratio=$(awk -v t="$total" -v i="${figure[$idle_label]}" 'BEGIN {printf "%.2f", t / i}')
  own_ratio=$(awk -v t="$own" -v i="${private[$idle_label]}" 'BEGIN {printf "%.2f", t / i}')
  printf '%-40s %7s MiB  (%s x idle; anonymous %s MiB; private %s MiB, %s x idle)  %s\n' "$1:" "$total" "$ratio" "$anon" \
    "$own" "$own_ratio" \
    "$(awk '{s[$1] += $2; a[$1] += $3; u[$1] += $4; n[$1]++} END {for (k in s) {printf "%s%s%s %.1f/%.1f/%.1f", sep, k, (n[k] > 1 ? " x" n[k] : ""), s[k] / 1024, a[k] / 1024, u[k] / 1024; sep = ", "}}' <<<"$split" | tr -d '\n')"
}

echo "load before the bench: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
step 120 alice 'alice is signed in'
step 120 bob 'bob is on the voice channel page'
sleep "$settle"
read_figure "$idle_label"
nudge "$alice_pid"
step 60 alice 'alice is on the voice channel page'
sleep 5
read_figure 'on the voice channel page'

# A voice call: bob joins first, alice joins him, both stay ~20 s; alice leaves, then bob.
nudge "$bob_pid"
step 120 bob 'bob is in the voice call'
nudge "$alice_pid"
step 120 alice 'alice is in the voice call'
sleep "$held"
read_figure 'in the voice call'
nudge "$alice_pid"
step 60 alice 'alice left the voice call'
nudge "$bob_pid"
step 60 bob 'bob left the voice call'
sleep "$settle"
read_figure "${settle} s after the voice call"

# A call with alice's screen shared to bob.
nudge "$bob_pid"
step 120 bob 'bob is in the call with a screen share'
nudge "$alice_pid"
step 120 alice 'alice is in the call with a screen share'
step 120 alice 'alice shares her screen'
alice_cpu=$(cpu_split "$alice_pid") bob_cpu=$(cpu_split "$bob_pid") held_from=$(date +%s.%N)
sleep "$held"
held_for=$(awk -v a="$held_from" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
cpu_used alice "$alice_cpu" "$(cpu_split "$alice_pid")" "$held_for"
cpu_used bob "$bob_cpu" "$(cpu_split "$bob_pid")" "$held_for"
read_figure 'in the call with a screen share'
nudge "$alice_pid"
step 60 alice 'alice left the call with a screen share'
nudge "$bob_pid"
step 60 bob 'bob left the call with a screen share'
sleep "$settle"
read_figure "${settle} s after the call with a screen share"

grep -ho '\[check\] \(timed out\|stopped\).*' "$work/alice.out" "$work/alice.err" "$work/bob.out" "$work/bob.err" | head -5
idle=${figure[$idle_label]}
# after_ratio <figures> <label>: that figure over the idle one.
after_ratio() {
  local -n of=$1
  awk -v a="${of[$2]:-0}" -v i="${of[$idle_label]}" 'BEGIN {printf "%.2f", a / i}'
}
printf 'goals: idle %s MiB (under 170: %s); after the voice call %s x idle, after the share %s x idle (within 1.20 of idle)\n' \
  "$idle" "$(awk -v i="$idle" 'BEGIN {print (i < 170 ? "yes" : "no")}')" \
  "$(after_ratio figure "${settle} s after the voice call")" "$(after_ratio figure "${settle} s after the call with a screen share")"
printf 'private: idle %s MiB; after the voice call %s x idle, after the share %s x idle\n' "${private[$idle_label]}" \
  "$(after_ratio private "${settle} s after the voice call")" "$(after_ratio private "${settle} s after the call with a screen share")"
echo "$failures failure(s)"
test "$failures" -eq 0
