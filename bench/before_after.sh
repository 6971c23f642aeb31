#!/usr/bin/env bash
# Benchmark lines side by side, before and after a change: the same benchmark bodies of two
# builds of venlox_bench (say a worktree of main built beside this one), on one core, taken in
# turns so that what else the machine runs weighs on both alike. Each round runs every line
# once in each build; the figure is each line's median CPU time over the rounds, with the ratio
# after / before (a line only the after build has shows its figure alone).
# Usage: bench/before_after.sh <before venlox_bench> <after venlox_bench> <core> <rounds> <filter>...
set -euo pipefail
before=$1
after=$2
core=$3
rounds=$4
shift 4
lines=("$@")
results=$(mktemp)
trap 'rm -f "$results"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores; benchmarks on core $core"
for ((round = 1; round <= rounds; ++round)); do
  for line in "${lines[@]}"; do
    for side in before after; do
      program=$before
      [ "$side" = after ] && program=$after
      taskset -c "$core" "$program" --benchmark_filter="$line" --benchmark_format=csv 2>/dev/null |
        awk -F, -v side="$side" '/^"/ { gsub(/"/, "", $1); gsub(/"/, "", $5); print side, $1, $4, $5 }' >>"$results"
    done
  done
done
python3 - "$results" <<'PY'
import collections, statistics, sys
times, units = collections.defaultdict(list), {}
for line in open(sys.argv[1]):
    side, name, cpu, unit = line.split()
    times[(name, side)].append(float(cpu))
    units[name] = unit
print(f"{'line':58s} {'unit':>4s} {'before':>10s} {'after':>10s} {'ratio':>6s}")
for name in dict.fromkeys(n for n, _ in times):
    after = statistics.median(times[(name, 'after')]) if times[(name, 'after')] else None
    before = statistics.median(times[(name, 'before')]) if times[(name, 'before')] else None
    ratio = f"{after / before:6.2f}" if before and after else f"{'-':>6s}"
    show = lambda v: f"{v:10.4g}" if v is not None else f"{'-':>10s}"
    print(f"{name:58s} {units[name]:>4s} {show(before)} {show(after)} {ratio}")
PY
