# A private PulseAudio server per runner for the voice checks: a sine played into a null sink,
# whose monitor (seen through a remapping source, since a monitor is no microphone) is the runner's microphone (a sine source proper hands its samples over in
# two-second blocks, which a call's microphone path drops as backlog), and a null sink as its speaker, whose monitor is recorded with parec and judged
# by the Goertzel measure of one frequency. Sourced after testbed_session.sh ($work, check).
declare -A pulse_pids=()
# start_pulse <name> <frequency> [<second frequency>]: sets nothing; the server's socket is
# $work/pulse-<name>/native. A second frequency adds a second microphone, "mic2", beside "mic".
# Frequency 0 makes "mic" a silent null source.
start_pulse() {
  local name=$1 frequency=$2 second=${3:-}
  local dir=$work/pulse-$name
  mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
  local microphone="load-module module-null-sink sink_name=tone format=s16le rate=48000 channels=1
load-module module-sine sink=tone frequency=$frequency
load-module module-remap-source source_name=mic master=tone.monitor"
  # A frequency of 0: a silent null source as the microphone, which opens at once.
  [ "$frequency" = 0 ] && microphone="load-module module-null-source source_name=mic format=s16le rate=48000 channels=1"
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=spk format=s16le rate=48000 channels=1
$microphone
set-default-sink spk
set-default-source mic
PA
  [ -n "$second" ] && cat >>"$dir/server.pa" <<PA
load-module module-null-sink sink_name=tone2 format=s16le rate=48000 channels=1
load-module module-sine sink=tone2 frequency=$second
load-module module-remap-source source_name=mic2 master=tone2.monitor
PA
  HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state \
    pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    --log-target=stderr 2>"$dir/server.log" &
  pulse_pids[$name]=$!
  within 5 test -S "$dir/native" && return 0
  echo "the PulseAudio server $name did not start"; cat "$dir/server.log"; exit 1
}
pulse_env() { echo "PULSE_SERVER=unix:$work/pulse-$1/native"; }
stop_pulses() { stop_jobs "${pulse_pids[@]}"; }
# tone_share <name> <frequency> <seconds>: the share (0 to 1) of the frequency in what the
# runner's speaker played during the next <seconds>, printed with two decimals. What the
# window held (how many samples the recorder got, and their level) is kept in
# $work/pulse-<name>/rec.info, so a miss tells a speaker that played silence from a recorder
# that got nothing to measure.
tone_share() {
  local name=$1 frequency=$2 seconds=$3
  PULSE_SERVER=unix:$work/pulse-$name/native timeout "$seconds" parec --device=spk.monitor --latency-msec=20 --raw --format=s16le \
    --rate=48000 --channels=1 >"$work/pulse-$name/rec.raw" 2>/dev/null
  python3 - "$work/pulse-$name/rec.raw" "$frequency" "$work/pulse-$name/rec.info" <<'PY'
import math, struct, sys
data = open(sys.argv[1], "rb").read()
samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
freq = float(sys.argv[2])
def goertzel(xs, f):
    w = 2 * math.pi * f / 48000
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in xs:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2
# Per 100 ms block: a concealed loss or a stretched jitter buffer on a busy machine shifts the
# phase between blocks, which would cancel the tone out of one long sum.
block = 4800
tone = sum(goertzel(samples[i:i + block], freq) / (len(samples[i:i + block]) / 2) for i in range(0, len(samples), block))
energy = sum(x * x for x in samples)
rms = math.sqrt(energy / len(samples)) if samples else 0.0
with open(sys.argv[3], "w") as info:
    info.write("%d samples recorded, rms %.1f, peak %d\n" % (len(samples), rms, max((abs(x) for x in samples), default=0)))
print("%.2f" % (tone / energy if energy > 0 else 0.0))
PY
}
# tone_until <name> <frequency> <awk test of s> [seconds]: within 60 s (or the seconds given) a
# one-second share passes the test.
# The checks pass at the first share that does; the bound is for a machine so busy (a full test
# run at two checks a core beside other builds) that a subscription, its decoder and the jitter
# buffer take many seconds to settle.
tone_until() {
  local until=$((SECONDS + ${4:-60})) share
  while [ "$SECONDS" -lt "$until" ]; do
    share=$(tone_share "$1" "$2" 1)
    awk -v s="$share" "BEGIN { exit !($3) }" && return 0
  done
  echo "  (last share of $2 Hz on $1's speaker: $share; $(cat "$work/pulse-$1/rec.info" 2>/dev/null))"
  return 1
}
# heard <name> <frequency>: within 60 s the runner's speaker carries the tone (a share above 0.5).
heard() { tone_until "$1" "$2" 's > 0.5'; }
# quiet <name> <frequency>: within 15 s the runner's speaker no longer carries it (below 0.1). A
# tone that was heard has nothing left to settle: a mute, a leave or a removal that takes longer
# is a fault, not a busy machine.
quiet() { tone_until "$1" "$2" 's < 0.1' 15; }
# The n-th answer (ok or error) a runner printed, waited for up to 60 s.
answer() {  # answer <file> <n>
  local line
  for _ in $(seq 1 600); do
    line=$(nth_answer "$1" "$2")
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  echo "none"
}
