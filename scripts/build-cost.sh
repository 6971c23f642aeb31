#!/usr/bin/env bash
# What a cold build and test run of this checkout costs, measured on a fresh clone.
#
#   scripts/build-cost.sh [--cores N [--first-core K] | --cpus LIST] [--ref REV] [--no-tests] [--keep] [--work DIR] [-D<var>=<value>...]
#
# Clones the checkout at REV (default HEAD) into a scratch folder with ../shared beside it and
# runs what scripts/test.sh runs there (configure, build, every test) with an empty compiler
# cache of its own, pinned to N cores (default: all) from core K (default 0), or to the cores of LIST (taskset's
# form, e.g. 0,1 or 2-3), so the build and the tests choose their own parallelism from those cores
# as they do on a machine of that size. -D options go to the
# configure step (to compare a switch). Prints the wall time of each phase, the test summary,
# the compile core-seconds per target and the 25 longest steps (scripts/build_costs.py), the
# peak resident memory of the longest compile and the build folder's size. The logs stay in
# the printed folder; the clone is removed at the end unless --keep is given.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

cores=$(nproc)
first_core=0
cpus=""
ref=HEAD
run_tests=1
keep=0
work=""
configure_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=${2:-}; shift 2 ;;
    --first-core) first_core=${2:-}; shift 2 ;;
    --cpus) cpus=${2:-}; shift 2 ;;
    --ref) ref=${2:-}; shift 2 ;;
    --no-tests) run_tests=0; shift ;;
    --keep) keep=1; shift ;;
    --work) work=${2:-}; shift 2 ;;
    -D*) configure_args+=("$1"); shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-cost: unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$cores" in ''|*[!0-9]*) echo "build-cost: --cores takes a whole number" >&2; exit 2 ;; esac
case "$first_core" in ''|*[!0-9]*) echo "build-cost: --first-core takes a whole number" >&2; exit 2 ;; esac
if [ -n "$cpus" ]; then
  # Every core the list names must exist: taskset alone would quietly drop a missing one.
  listed=$(echo "$cpus" | tr ',' '\n' | awk -F- '
    !/^[0-9]+(-[0-9]+)?$/ { bad = 1; exit }
    { last = NF == 2 ? $2 : $1; if (last < $1) { bad = 1; exit } for (c = $1; c <= last; c++) print c }
    END { if (bad) print "bad" }')
  case "$listed" in ''|*bad*) echo "build-cost: --cpus takes a list like 0,1 or 2-3" >&2; exit 2 ;; esac
  listed=$(echo "$listed" | sort -un)
  if [ "$(echo "$listed" | tail -1)" -ge "$(nproc --all)" ]; then
    echo "build-cost: cores $cpus are not all on this machine ($(nproc --all) cores)" >&2; exit 2
  fi
  cores=$(echo "$listed" | wc -l)
elif [ "$cores" -lt 1 ] || [ $((first_core + cores)) -gt "$(nproc)" ]; then
  echo "build-cost: cores $first_core to $((first_core + cores - 1)) are not all on this machine ($(nproc) cores)" >&2; exit 2
else
  cpus="$first_core-$((first_core + cores - 1))"
fi
shared=$(cd "$here/.." && pwd)/shared
[ -d "$shared" ] || { echo "build-cost: $shared is missing (the clone needs it beside it)" >&2; exit 2; }
commit=$(git -C "$here" rev-parse --verify "$ref^{commit}")

[ -n "$work" ] || work=$(mktemp -d /tmp/venlox-build-cost.XXXXXX)
mkdir -p "$work"
logs=$work/logs
mkdir -p "$logs"
clone=$work/venlox
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$clone" "$work/ccache" "$work/build-cache"; }
trap cleanup EXIT
rm -rf "$clone"
git clone -q --no-local --no-checkout "$here" "$clone"
# A commit no branch reaches (a detached HEAD) is fetched by its name.
git -C "$clone" cat-file -e "$commit^{commit}" 2>/dev/null || git -C "$clone" fetch -q "$here" "$commit"
git -C "$clone" checkout -q --detach "$commit"
ln -sfn "$shared" "$work/shared"

# The defaults of a fresh machine: nothing the caller's shell chose for its own builds.
unset VENLOX_JOBS VENLOX_BUILD_DIR VENLOX_BUILD_TYPE VENLOX_SANITIZE_CORE CMAKE_BUILD_PARALLEL_LEVEL
# A fresh machine has the compiler cache installed (scripts/install-deps.sh) and empty: the
# build fills it, and the run command's check then builds its own tree from it, as a user's
# second tree would. With the cache switched off instead, that check compiled everything
# again inside the test phase (30 minutes of two cores).
unset CCACHE_DISABLE
export CCACHE_DIR=$work/ccache
rm -rf "$CCACHE_DIR"
# and no interface assets compressed before (ui/CMakeLists.txt).
export VENLOX_BUILD_CACHE_DIR=$work/build-cache
rm -rf "$VENLOX_BUILD_CACHE_DIR"
pinned() { taskset -c "$cpus" "$@"; }
seconds() { date +%s.%N; }

cd "$clone"
bash scripts/install-deps.sh >"$logs/install.log" 2>&1 || { tail -20 "$logs/install.log"; exit 1; }
t0=$(seconds)
# The configure step of scripts/build.sh, so that its own run below goes straight to building.
pinned cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENLOX_TEST_HOOKS=ON "${configure_args[@]}" \
  >"$logs/configure.log" 2>&1 || { tail -40 "$logs/configure.log"; exit 1; }
t1=$(seconds)
pinned bash scripts/build.sh >"$logs/build.log" 2>&1 || { tail -40 "$logs/build.log"; echo "logs: $logs"; exit 1; }
t2=$(seconds)
test_status=0
if [ "$run_tests" -eq 1 ]; then
  # scripts/test.sh as it is; its build step finds nothing left to do.
  pinned bash scripts/test.sh >"$logs/test.log" 2>&1 || test_status=$?
fi
t3=$(seconds)

echo "commit $(git -C "$clone" log -1 --format='%h %cs'), $cores cores ($cpus), measured $(date -u +%Y-%m-%d)"
[ ${#configure_args[@]} -eq 0 ] || echo "configured with ${configure_args[*]}"
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v tests="$run_tests" 'BEGIN {
  printf "configure %6.1f min\nbuild     %6.1f min\n", (b-a)/60, (c-b)/60
  if (tests) printf "tests     %6.1f min\n", (d-c)/60
  printf "all       %6.1f min\n", (d-a)/60 }'
if [ "$run_tests" -eq 1 ]; then
  grep -E '^[0-9]+% tests passed' "$logs/test.log" || echo "no test summary (see $logs/test.log)"
  [ "$test_status" -eq 0 ] || { echo "tests FAILED:"; sed -n '/The following tests FAILED/,$p' "$logs/test.log"; }
  # The times of this run, from its log (ctest's cost file averages them with earlier figures).
  echo "longest tests (s):"
  awk '$2 == "Test" && $3 ~ /^#[0-9]+:$/ { for (i = 5; i < NF; i++) if ($(i + 1) == "sec") printf "  %7.1f  %s\n", $i, $4 }' \
    "$logs/test.log" | sort -g -r | sed -n '1,10p'
fi
echo
# The peak-memory probe compiles once more: on the measured cores too, past the cache.
CCACHE_DISABLE=1 pinned python3 scripts/build_costs.py build --top 25 --peak-memory
echo
du -s --block-size=1 build | awk '{ printf "build folder: %.1f GB\n", $1 / 1e9 }'
echo "logs: $logs"
exit "$test_status"
