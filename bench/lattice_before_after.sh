#!/usr/bin/env bash
# The lattice primitives' lines side by side, before and after a change: the same benchmark
# bodies of two builds of venlox_bench (say a worktree of main built beside this one), on one
# core, taken in turns so that what else the machine runs weighs on both alike. Each round
# runs every line once in each build; the figure is each line's median over the rounds, with
# the ratio after / before.
# Lines: ML-KEM-1024 decapsulation, ML-DSA-65 key generation and signing from the seed,
# ML-DSA-44 verification from the encoded key and from the expanded one (all on the AVX2 path).
# Usage: bench/lattice_before_after.sh <before venlox_bench> <after venlox_bench> [core (2)] [rounds (9)]
set -euo pipefail
before=$1
after=$2
core=${3:-2}
rounds=${4:-9}
lines=('BM_MlKemDecaps/set:1024/avx2:1$' 'BM_MlDsaKeygen/set:1/avx2:1$' 'BM_MlDsaSignFromSeed/set:1/avx2:1/'
       'BM_MlDsaVerifyEncoded/set:0/avx2:1$' 'BM_MlDsaVerifyExpanded/set:0/avx2:1$')
results=$(mktemp)
trap 'rm -f "$results"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores; benchmarks on core $core"
for ((round = 1; round <= rounds; ++round)); do
  for line in "${lines[@]}"; do
    for side in before after; do
      program=$before
      [ "$side" = after ] && program=$after
      taskset -c "$core" "$program" --benchmark_filter="$line" --benchmark_format=csv 2>/dev/null |
        awk -F, -v side="$side" '/^"BM_/ { gsub(/"/, "", $1); print side, $1, $4 }' >>"$results"
    done
  done
done
python3 - "$results" <<'PY'
import collections, statistics, sys
times = collections.defaultdict(list)
for line in open(sys.argv[1]):
    side, name, ns = line.split()
    times[(name, side)].append(float(ns))
print(f"{'line':58s} {'before ns':>10s} {'after ns':>10s} {'ratio':>6s}")
for name in dict.fromkeys(n for n, _ in times):
    before, after = statistics.median(times[(name, 'before')]), statistics.median(times[(name, 'after')])
    print(f"{name:58s} {before:10.0f} {after:10.0f} {after / before:6.2f}")
PY
