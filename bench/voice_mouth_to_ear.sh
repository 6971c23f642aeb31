#!/usr/bin/env bash
# The voice path's delay and CPU on loopback: alice and bob, two runners in one call on the
# testbed and the stand-in room server, share one private PulseAudio server whose stereo null
# sink "rec" holds both ends on one sample clock. Its left channel is alice's microphone (a
# remapping source of rec.monitor) and is fed by tone bursts played into the "mouth" sink; its
# right channel is bob's speaker (a remapping sink "spk"). One recording of rec.monitor thus
# gives each burst's onset at alice's microphone and at bob's speaker without two clocks to
# line up. bob mutes himself, so only alice's voice travels (alice's speaker plays silence into
# the right channel). Printed: the onsets' delays (p50, p90, p95, worst, bursts heard of played, and
# gaps of 1 ms or more inside the bursts bob's speaker played), each runner's CPU time over the
# bursts as a share of one core and split over its busiest threads, what the sound server holds
# of each stream (its buffer latency, the device's latency), and the underruns bob's mixer
# concealed and the frames it shed for drift (logged when he leaves).
# Goal: a mouth-to-ear p50 of at most 80 ms and at most 8 % of a core per participant.
# Usage: bench/voice_mouth_to_ear.sh <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu>
#        [seconds of bursts (20)] [processing: user|off (user)]
# With VENLOX_BENCH_PERF=<file>, bob's program is profiled with perf for 5 s of the bursts.
set -uo pipefail
seconds=${4:-20}
processing=${5:-user}
source "$(dirname "$0")/../tools/tests/testbed_session.sh" "$1" "$2" "$3"
source "$(dirname "$0")/../tools/tests/voice_pulse.sh"
trap 'exec {alice_in}>&- {bob_in}>&- 2>/dev/null; stop_jobs ${pulse_pid:-} ${alice_pid:-} ${bob_pid:-}; stop_testbed; rm -rf "$work"' EXIT

start_voice_world

dir=$work/pulse-call
mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=rec format=s16le rate=48000 channels=2 channel_map=front-left,front-right
load-module module-remap-sink sink_name=mouth master=rec channels=1 master_channel_map=front-left channel_map=mono remix=no
load-module module-remap-sink sink_name=spk master=rec channels=1 master_channel_map=front-right channel_map=mono remix=no
load-module module-remap-source source_name=mic master=rec.monitor channels=1 master_channel_map=front-left channel_map=mono remix=no
set-default-sink spk
set-default-source mic
PA
HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state \
  pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes --log-target=stderr \
  2>"$dir/server.log" &
pulse_pid=$!
within 5 test -S "$dir/native" || { echo "the PulseAudio server did not start"; cat "$dir/server.log"; exit 1; }
export PULSE_SERVER=unix:$dir/native

case $processing in
  user) apm='{"mic_boost_db":0,"agc_enabled":true,"agc_target_dbfs":6,"ns_level":"high","aec_enabled":true,"click_suppression":false}' ;;
  *) apm=$apm_off ;;
esac
mkfifo "$work/alice.in" "$work/bob.in"
VENLOX_DATA_DIR="$alice_data" "$invoke" --batch <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_pid=$!
exec {alice_in}>"$work/alice.in"
VENLOX_DATA_DIR="$bob_data" "$invoke" --batch <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_pid=$!
exec {bob_in}>"$work/bob.in"
join_line() { echo "join_voice_channel {\"channelId\":\"$voice\",\"userId\":\"$1\",\"displayName\":\"$2\",\"audioProcessing\":$apm,\"groupId\":\"$group\"}"; }
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$alice\",\"pin\":\"1234\"}" "$(join_line "$alice" alice)" >&"$alice_in"
[ "$(answer "$work/alice.out" 3)" = '{"ok":null}' ] || { echo "alice did not join"; tail -3 "$work/alice.err"; exit 1; }
printf '%s\n' 'get_session {}' "unlock {\"userId\":\"$bob\",\"pin\":\"1234\"}" "$(join_line "$bob" bob)" 'toggle_voice_mute {}' >&"$bob_in"
[ "$(answer "$work/bob.out" 3)" = '{"ok":null}' ] || { echo "bob did not join"; tail -3 "$work/bob.err"; exit 1; }
answer "$work/bob.out" 4 >/dev/null

# 60 ms bursts of 1 kHz every 800 ms (a delay of up to 750 ms is matched to its burst), with
# two seconds of them first to let the subscription, its decoder and the jitter buffer settle
# (those are left out of the figures).
python3 - "$work/bursts.raw" "$seconds" <<'PY'
import math, struct, sys
rate, period, burst = 48000, 38400, 2880
total = (int(sys.argv[2]) + 2) * rate
out = bytearray()
for i in range(total):
    k = i % period
    v = int(12000 * math.sin(2 * math.pi * 1000 * k / rate)) if k < burst else 0
    out += struct.pack("<h", v)
open(sys.argv[1], "wb").write(bytes(out))
PY
parec --device=rec.monitor --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 >"$work/rec.raw" 2>/dev/null &
rec_pid=$!
sleep 0.5
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Every thread's name and CPU ticks so far, a line each (the name may hold spaces).
threads_of() { for t in /proc/"$1"/task/*/stat; do sed -E 's/^[0-9]+ \((.*)\) (.*)$/\1|\2/' "$t" 2>/dev/null; done | awk -F'|' '{ split($2, f, " "); print $1 "|" f[12] + f[13] }'; }
pacat --playback --device=mouth --latency-msec=20 --raw --format=s16le --rate=48000 --channels=1 "$work/bursts.raw" &
play_pid=$!
sleep 2
a0=$(cpu_of "$alice_pid"); b0=$(cpu_of "$bob_pid"); t0=$(date +%s.%N)
threads_of "$alice_pid" >"$work/alice.t0"; threads_of "$bob_pid" >"$work/bob.t0"
# With VENLOX_BENCH_PERF set to a file, bob's program is profiled for 5 s of the bursts there.
[ -n "${VENLOX_BENCH_PERF:-}" ] && perf record -q -g -p "$bob_pid" -o "$VENLOX_BENCH_PERF" -- sleep 5 >/dev/null 2>&1
wait "$play_pid"
a1=$(cpu_of "$alice_pid"); b1=$(cpu_of "$bob_pid"); t1=$(date +%s.%N)
threads_of "$alice_pid" >"$work/alice.t1"; threads_of "$bob_pid" >"$work/bob.t1"
# What the sound server holds of each stream: its buffer and the device's latency.
pactl list sink-inputs >"$work/sink-inputs.txt" 2>/dev/null; pactl list source-outputs >"$work/source-outputs.txt" 2>/dev/null
sleep 1
kill "$rec_pid"; wait "$rec_pid" 2>/dev/null

tick=$(getconf CLK_TCK)
awk -v a="$((a1 - a0))" -v b="$((b1 - b0))" -v t0="$t0" -v t1="$t1" -v hz="$tick" \
  'BEGIN { w = t1 - t0; printf "CPU over %.1f s of bursts: alice (speaking) %.1f %% of a core, bob (listening) %.1f %%\n", w, 100 * a / hz / w, 100 * b / hz / w }'
python3 - "$work/rec.raw" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
n = len(data) // 4
xs = struct.unpack("<%dh" % (2 * n), data[: 4 * n])
left, right = xs[0::2], xs[1::2]
rate = 48000

def onsets(ch, threshold, quiet):
    # A sample above the threshold after at least <quiet> samples at or below it.
    out, last_loud = [], -10**9
    for i, x in enumerate(ch):
        if abs(x) > threshold:
            if i - last_loud > quiet:
                out.append(i)
            last_loud = i
    return out

peak_right = max((abs(x) for x in right), default=0)
mouth = onsets(left, 3000, rate // 10)
ear = onsets(right, max(300, peak_right // 5), rate // 10)
# Drop the settling bursts (the first two seconds of them).
start = mouth[0] + 2 * rate if mouth else 0
delays = []
for m in (m for m in mouth if m >= start):
    later = [e for e in ear if m < e < m + rate * 3 // 4]
    if later:
        delays.append((later[0] - m) * 1000.0 / rate)
played = sum(1 for m in mouth if m >= start)
# Gaps in what bob's speaker played of a burst: 1 ms or more of near silence inside its 60 ms
# (a sine at 1 kHz never stays that near zero), the sign of a ring or buffer that ran dry.
gaps = 0
for e in ear:
    quiet_run = 0
    for x in right[e:e + 2640]:
        quiet_run = quiet_run + 1 if abs(x) < 50 else 0
        if quiet_run == 48:
            gaps += 1
if not delays:
    print("mouth to ear: no burst heard of %d played (right channel peak %d)" % (played, peak_right))
    sys.exit(1)
delays.sort()
pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
print("mouth to ear: p50 %.1f ms, p90 %.1f ms, p95 %.1f ms, worst %.1f ms, best %.1f ms (%d of %d bursts heard, %d gaps of 1 ms or more inside them)"
      % (pick(0.5), pick(0.9), pick(0.95), delays[-1], delays[0], len(delays), played, gaps))
PY
# Per thread, by name (threads of one name summed), the busiest first.
for who in alice bob; do
  echo "$who's threads (% of a core): $(awk -F'|' -v w="$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { print t1 - t0 }')" -v hz="$tick" '
    FNR == NR { before[$1] += $2; next } { after[$1] += $2 }
    END { for (k in after) { d = after[k] - before[k]; if (d > 0) printf "%.1f %s\n", 100 * d / hz / w, k } }' \
    "$work/$who.t0" "$work/$who.t1" | sort -rn | head -8 | awk '{ v = $1; $1 = ""; sep = NR > 1 ? "," : ""; printf "%s%s %s", sep, $0, v }')"
done
awk '/^Sink Input #|^Source Output #/ { id = $0 } /media.name|application.name|Buffer Latency|Sink Latency|Source Latency/ { gsub(/^[ \t]+/, ""); printf "%s | %s\n", id, $0 }' \
  "$work/sink-inputs.txt" "$work/source-outputs.txt" | grep -v "application.process"
# bob leaves: his runner logs what the mixer concealed of alice's voice and shed for drift.
printf '%s\n' 'leave_voice_channel {}' >&"$bob_in"
within 10 line_in "underruns concealed\|remote drain task ended" "$work/bob.err" || true
grep -h "underruns concealed" "$work/bob.err" | sed 's/^/bob: /'
grep -qh "underruns concealed" "$work/bob.err" || echo "bob: no underrun concealed, no frame dropped"
