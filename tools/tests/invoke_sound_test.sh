#!/usr/bin/env bash
# venlox-invoke --batch playing sound effects and call tones into a private PulseAudio server
# whose default sink is a null sink; parec records the sink's monitor and the recording is
# measured: the runs of sound in it and the silences between them. Then the server is killed
# and started again on the same socket, and a ping must reach the new one; last, with no
# server at all, a ping must land in ALSA's file PCM.
# Usage: invoke_sound_test.sh <venlox-invoke>
set -uo pipefail
invoke=$1
for tool in pulseaudio pactl parec pacat; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
work=$(mktemp -d)
server_pid=
keeper_pid=
source "$(dirname "$0")/stop_jobs.sh"
cleanup() {
  stop_jobs "$keeper_pid"
  signal_jobs KILL "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/private_pulse_env.sh"
# ALSA's default is a file PCM, so that the run without a server has somewhere to play. Its
# slave, the null PCM, keeps no time: the file is a FIFO that a reader drains at about the
# pace of a real device, keeping the first 4 MiB, so the stream cannot fill the disk.
alsa_fifo=$work/alsa-played.fifo
alsa_file=$work/alsa-played.raw
cat >"$work/alsa.conf" <<ALSA
pcm.!default { type file slave.pcm "null" file "$alsa_fifo" format "raw" }
pcm.null { type null }
ALSA
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/alsa.conf

failures=0
source "$(dirname "$0")/within.sh"
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

start_server() {
  start_private_pulse sfx_sink
  # An idle null sink sleeps in blocks of up to 2 s, so a stream that joins it waits that long
  # for its first request and its monitor lags as much. A stream of silence at 20 ms keeps it
  # awake the way a real device is; it adds nothing to what is recorded.
  pacat --playback --format=s16le --rate=48000 --channels=2 --latency-msec=20 </dev/zero 2>/dev/null 3>&- &
  keeper_pid=$!
  within 10 keeper_plays || echo "the silence stream did not start: the first recording may lag"
}
keeper_plays() { pactl list short sink-inputs 2>/dev/null | grep -q RUNNING; }

# 48 kHz, two channels of 16 bits: bytes of recording per second.
bytes_per_second=192000
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
grown_to() { [ "$(size_of "$1")" -ge "$2" ]; }

# record <file> <batch lines...>: the monitor of the sink while the batch runs.
record() { record_held "$1" true "${@:2}"; }
# record_held <file> <condition> <batch lines...>: the same, with the batch's input held open
# after its lines (so the program runs on) until <condition> holds, 30 s at most.
record_held() {
  local file=$1 condition=$2; shift 2
  parec --device=sfx_sink.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=10 >"$file" &
  local recorder=$!
  # The batch starts once the recorder gets the monitor's samples (a tenth of a second of them),
  # and the recorder ends half a second of samples after the batch: a sound cut at the end
  # is still in the recording.
  within 10 grown_to "$file" $((bytes_per_second / 10)) || echo "the recorder got no samples"
  { printf '%s\n' "$@"; within 30 "$condition" || echo "the batch was held 30 s: $condition never held" >&2; } |
    "$invoke" --batch >"$work/out" 2>>"$work/err"
  within 10 grown_to "$file" $(( $(size_of "$file") + bytes_per_second / 2 )) || echo "the recorder stopped getting samples"
  kill "$recorder"; wait "$recorder" 2>/dev/null
}

# The runs of sound in a recording, in ms of the server's own samples: "start:length". A run
# spans gaps of up to 0.1 s; its length counts only the samples that sound, so that silence a
# stalled player or a busy server leaves inside a sound does not lengthen it.
runs() {
  python3 - "$1" <<'PY'
import array, sys
raw = open(sys.argv[1], 'rb').read()
data = array.array('h'); data.frombytes(raw[: len(raw) // 4 * 4])
# A busy sound server can drop some tens of milliseconds inside one sound; the sounds this
# check tells apart are a second or more apart, so gaps up to 0.1 s are one sound. Inside a
# sound, quiet stretches of up to 2 ms are its own zero crossings and count as sounding; a
# longer one is a dropout and does not.
rate, join_gap, dropout, level = 48000, 48000 * 100 // 1000, 48000 * 2 // 1000, 64
loud = [max(abs(data[i]), abs(data[i + 1])) > level for i in range(0, len(data), 2)]
runs, start, last, sounding = [], None, None, 0
for i, l in enumerate(loud):
    if not l: continue
    if start is None: start, sounding = i, 1
    elif i - last > join_gap: runs.append((start, sounding)); start, sounding = i, 1
    else: sounding += i - last if i - last <= dropout else 1
    last = i
if start is not None: runs.append((start, sounding))
print(' '.join(f'{s * 1000 // rate}:{n * 1000 // rate}' for s, n in runs))
PY
}

start_server

# One ping, a misspelt name and a tone name that is not an effect: exactly one run of ~285 ms.
record "$work/ping.raw" 'play_sfx {"sound":"ping"}' 'wait 1' 'play_sfx {"sound":"Ping"}' 'play_sfx {"sound":"ring"}' 'wait 1'
check "every line of the ping batch answers null" test "$(grep -cx '{"ok":null}' "$work/out")" -eq 5
ping_runs=$(runs "$work/ping.raw")
echo "ping runs (start ms:length ms): $ping_runs"
check "one run of sound" test "$(wc -w <<<"$ping_runs")" -eq 1
ping_length=${ping_runs#*:}
check "about 285 ms long ($ping_length ms)" test "${ping_length:-0}" -ge 260 -a "${ping_length:-0}" -le 300

# The ring started twice, stopped after 4 s: repetitions of ~1.8 s one after another, then silence.
record "$work/ring.raw" 'start_ring {}' 'start_ring {}' 'wait 4' 'stop_ring {}' 'wait 1'
check "every line of the ring batch answers null" test "$(grep -cx '{"ok":null}' "$work/out")" -eq 5
# Each repetition of the tone opens with a 0.1 s high "ding" (1318 Hz, against 440 and 480 Hz
# after it): 10 ms windows whose zero-crossing rate is that high mark where repetitions begin,
# so repetitions that join without any silence are still told apart.
python3 - "$work/ring.raw" >"$work/ring.txt" <<'PY'
import array, sys
raw = open(sys.argv[1], 'rb').read()
data = array.array('h'); data.frombytes(raw[: len(raw) // 4 * 4])
left = data[0::2]
rate, level, window = 48000, 64, 480
loud = [abs(s) > level for s in left]
first = loud.index(True); last = len(loud) - 1 - loud[::-1].index(True)
# A busy sound server can drop a few milliseconds inside a ding; marks closer than 0.3 s to
# the last onset are that ding again (a repetition is 1.8 s long), counted apart for a look.
onsets, previous_marked, split_dings = [], False, 0
for w in range(first // window, last // window + 1):
    chunk = left[w * window:(w + 1) * window]
    crossings = sum((chunk[i - 1] < 0) != (chunk[i] < 0) for i in range(1, len(chunk)))
    marked = crossings * rate / window > 1800 and max(abs(s) for s in chunk) > 1000
    if marked and not previous_marked:
        if onsets and w * window - onsets[-1] < rate * 3 // 10: split_dings += 1
        else: onsets.append(w * window)
    previous_marked = marked
# A repetition lasts 1798 ms: what a period has beyond that is the gap before the next one.
periods = [(b - a) * 1000 // rate for a, b in zip(onsets, onsets[1:])]
print('periods_ms', ' '.join(map(str, periods)) or '-')
print('gaps_ms', ' '.join(str(max(0, p - 1798)) for p in periods) or '-')
print('repetitions', len(onsets))
print('dings_split_by_a_dropout', split_dings)
print('sounding_ms', (last - first) * 1000 // rate)
print('silent_tail_ms', (len(loud) - 1 - last) * 1000 // rate)
PY
cat "$work/ring.txt"
check "at least two repetitions" test "$(sed -n 's/^repetitions //p' "$work/ring.txt")" -ge 2
# Each repetition plays whole before the next begins. The gap between them is the loop's
# poll and a new decoder (up to about 0.1 s on an idle machine): a latency, printed above
# (gaps_ms) for a look, not held to a number on a machine shared with other builds.
check "each repetition plays its whole 1.8 s before the next begins" python3 -c '
import sys; p = [int(x) for x in sys.argv[1].split() if x != "-"]; sys.exit(0 if p and all(x >= 1780 for x in p) else 1)' \
  "$(sed -n 's/^periods_ms //p' "$work/ring.txt")"
# The stop comes 4 s after the starts and the batch waits a second after it: the recording
# ends in silence. How soon after the stop the sound ends is a latency, printed for a look.
sounding=$(sed -n 's/^sounding_ms //p' "$work/ring.txt")
silent_tail=$(sed -n 's/^silent_tail_ms //p' "$work/ring.txt")
echo "info: the ring sounded for $sounding ms of the 4,000 before its stop"
check "silence after the stop (the recording's last $silent_tail ms are silent)" test "${silent_tail:-0}" -ge 500

# The ringback keeps sounding when only the ring is stopped: the program runs on after
# stop_ring until the recording holds 2 s of sound by the server's own samples. How late the
# first sound comes on a loaded machine is then no part of the measure; a ringback the stop
# ended never gets there.
sounding_total() { runs "$1" | python3 -c 'import sys; print(sum(int(r.split(":")[1]) for r in sys.stdin.read().split()))'; }
# Polled ten times a second on a growing recording, so it must stay cheap: the 10 ms blocks
# that hold any sound, counted with the built-in max and min (a little over what runs() counts).
ringback_rung() {
  python3 - "$work/ringback.raw" <<'PY'
import array, sys
raw = open(sys.argv[1], 'rb').read()
data = array.array('h'); data.frombytes(raw[: len(raw) // 4 * 4])
block, level = 960, 64  # 10 ms of two channels at 48 kHz
loud = sum(1 for i in range(0, len(data) - block + 1, block)
           if max(data[i:i + block]) > level or min(data[i:i + block]) < -level)
sys.exit(0 if loud * 10 >= 2300 else 1)
PY
}
record_held "$work/ringback.raw" ringback_rung 'start_ringback {}' 'stop_ring {}'
ringback_runs=$(runs "$work/ringback.raw")
echo "ringback runs: $ringback_runs"
check "the ringback sounds on after stop_ring" test "$(sounding_total "$work/ringback.raw")" -ge 2000

# The server killed and started again on the same socket: the next ping is heard on the new
# one. One batch process lives through it, fed through a FIFO from this shell.
mkfifo "$work/batch.in"
"$invoke" --batch <"$work/batch.in" >"$work/out" 2>>"$work/err" &
batch_pid=$!
exec 3>"$work/batch.in"
echo 'play_sfx {"sound":"ping"}' >&3
# The kill comes once the program's output is on the server beside the silence stream, so
# the program has an output to lose.
program_plays() { [ "$(pactl list short sink-inputs 2>/dev/null | wc -l)" -ge 2 ]; }
within 20 program_plays || echo "the first ping never reached the server"
kill -9 "$server_pid"; wait "$server_pid" 2>/dev/null
wait "$keeper_pid" 2>/dev/null
start_server
parec --device=sfx_sink.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=10 >"$work/restart.raw" 3>&- &
recorder=$!
# parec's first second or so on a fresh server never reaches the file: the ping waits for
# samples in it, and the recorder ends half a second of samples after the batch.
within 10 grown_to "$work/restart.raw" $((bytes_per_second / 10)) || echo "the recorder got no samples"
printf 'play_sfx {"sound":"ping"}\nwait 1\n' >&3
exec 3>&-
wait "$batch_pid"
within 10 grown_to "$work/restart.raw" $(( $(size_of "$work/restart.raw") + bytes_per_second / 2 )) ||
  echo "the recorder stopped getting samples"
kill "$recorder"; wait "$recorder" 2>/dev/null
check "the batch across the restart answers null to every line" test "$(grep -cx '{"ok":null}' "$work/out")" -eq 3
restart_runs=$(runs "$work/restart.raw")
echo "after the restart, runs: $restart_runs"
check "the ping after the restart is heard on the new server" test "$(wc -w <<<"$restart_runs")" -eq 1
[ "$(wc -w <<<"$restart_runs")" -eq 1 ] || grep -E '\[(sfx|voice)\]' "$VENLOX_DATA_DIR/logs/venlox.log" | tail -8
check "the lost output was logged" grep -q '\[sfx\] output lost (' "$VENLOX_DATA_DIR/logs/venlox.log"

# No sound server at all: ALSA's default, the file PCM, gets the ping.
kill "$keeper_pid" 2>/dev/null; keeper_pid=
kill -9 "$server_pid"; wait "$server_pid" 2>/dev/null; server_pid=
rm -f "$socket"
mkfifo "$alsa_fifo"
python3 - "$alsa_fifo" "$alsa_file" <<'PY' &
import sys, time
with open(sys.argv[1], 'rb', buffering=0) as fifo, open(sys.argv[2], 'wb') as out:
    kept = 0
    while chunk := fifo.read(3840):
        if kept < 4 << 20:
            out.write(chunk); out.flush(); kept += len(chunk)
        time.sleep(0.02)
PY
drain_pid=$!
# The batch is held open until the ping's samples reach the file, however long a loaded
# machine takes to open the device and decode the sound, and ends only then.
rm -f "$work/batch.in"; mkfifo "$work/batch.in"
"$invoke" --batch <"$work/batch.in" >"$work/out" 2>>"$work/err" &
batch_pid=$!
exec 3>"$work/batch.in"
echo 'play_sfx {"sound":"ping"}' >&3
alsa_played() { python3 -c 'import sys; sys.exit(0 if any(open(sys.argv[1], "rb").read()) else 1)' "$alsa_file" 2>/dev/null; }
within 30 alsa_played || echo "no sound reached ALSA's file PCM"
exec 3>&-
wait "$batch_pid"
# The program closes the PCM at its end, which ends the drain; one that never opened it
# leaves the drain waiting for a writer.
drain_ended() { ! kill -0 "$drain_pid" 2>/dev/null; }
within 10 drain_ended || kill "$drain_pid" 2>/dev/null
check "with no server the ping answers null" grep -qx '{"ok":null}' "$work/out"
check "and lands in ALSA's file PCM" alsa_played

echo "$failures failure(s)"
test "$failures" -eq 0
