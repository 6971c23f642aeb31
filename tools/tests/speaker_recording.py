#!/usr/bin/env python3
"""What a runner's speaker played, from its recording (48 kHz mono s16le, as parec writes it).

  both <raw> <started> <deadline> <own> <f>...   the first second, ending by <deadline>
      (seconds since the epoch, as is <started>, when the recording began), in which every
      <f> has at least 0.3 of the sound (SHARE in the environment sets another least share)
      and <own> under 0.1; prints its end and the shares, or "none" and the best second's
      shares; exits 1 when there is none
  gap <raw> <f>                                  the longest run, in ms, of 20 ms windows in
      which <f> is missing (under a tenth of its median power in the recording)
  silent <raw> <started> <at> <f>...             the seconds from <at> until the frequencies
      fall silent for good (under 1 % of their median power before <at>, every window to the
      end), or "never"; exits 1 for never
"""
import math
import os
import struct
import sys

RATE = 48000


def samples_of(path):
    data = open(path, "rb").read()
    return struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])


def goertzel(xs, f):
    w = 2 * math.pi * f / RATE
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in xs:
        s1, s2 = x + c * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (len(xs) / 2) if xs else 0.0


def share(xs, f):
    # Per 100 ms block, as the checks' tone measure does: a concealed loss shifts the phase
    # between blocks, which would cancel the tone out of one long sum.
    block = RATE // 10
    tone = sum(goertzel(xs[i:i + block], f) for i in range(0, len(xs), block))
    energy = sum(x * x for x in xs)
    return tone / energy if energy > 0 else 0.0


def window_powers(xs, f, ms=20):
    n = RATE * ms // 1000
    return [goertzel(xs[i:i + n], f) for i in range(0, len(xs) - n + 1, n)]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else 0.0


def both(path, started, deadline, own, freqs):
    least = float(os.environ.get("SHARE", "0.3"))
    xs = samples_of(path)
    best = None
    step = RATE // 10
    last_end = min(len(xs), int((deadline - started) * RATE))
    for end in range(RATE, last_end + 1, step):
        second = xs[end - RATE:end]
        shares = [share(second, f) for f in freqs]
        own_share = share(second, own)
        if best is None or min(shares) > min(best[1]):
            best = (end, shares, own_share)
        if min(shares) >= least and own_share < 0.1:
            print("%.1f %s own %.2f" % (end / RATE, " ".join("%.2f" % s for s in shares), own_share))
            return 0
    if best is None:
        print("none (the recording is shorter than a second)")
    else:
        print("none; best at %.1f: %s own %.2f" % (best[0] / RATE, " ".join("%.2f" % s for s in best[1]), best[2]))
    return 1


def gap(path, f):
    powers = window_powers(samples_of(path), f)
    floor = median(powers) / 10
    longest = run = 0
    for p in powers:
        run = run + 1 if p < floor else 0
        longest = max(longest, run)
    print(longest * 20)
    return 0


def silent(path, started, at, freqs):
    xs = samples_of(path)
    cut = max(0, int((at - started) * RATE))
    per_window = [sum(ps) for ps in zip(*(window_powers(xs, f) for f in freqs))]
    cut_window = cut // (RATE // 50)
    before = per_window[:cut_window]
    threshold = median(before) / 100 if before else 0.0
    quiet_from = len(per_window)
    for i in range(len(per_window) - 1, cut_window - 1, -1):
        if per_window[i] >= threshold:
            break
        quiet_from = i
    if quiet_from >= len(per_window) or threshold == 0.0:
        print("never")
        return 1
    print("%.2f" % ((quiet_from - cut_window) * 0.02))
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    what, path = argv[1], argv[2]
    if what == "both":
        return both(path, float(argv[3]), float(argv[4]), float(argv[5]), [float(f) for f in argv[6:]])
    if what == "gap":
        return gap(path, float(argv[3]))
    if what == "silent":
        return silent(path, float(argv[3]), float(argv[4]), [float(f) for f in argv[5:]])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
