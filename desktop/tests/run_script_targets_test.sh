#!/usr/bin/env bash
# scripts/run.sh brings up to date only the programs it starts: on a built tree it starts at
# once, never compiling the test programs or their precompiled header first.
# Usage: run_script_targets_test.sh <source dir> <build dir>
set -uo pipefail
source_dir=$1
build_dir=$2
if ! command -v ninja >/dev/null || [ ! -f "$build_dir/build.ninja" ]; then
  echo "SKIP: no Ninja build tree at $build_dir"
  exit 77
fi

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

mapfile -t targets < <(bash "$source_dir/scripts/run.sh" --build-targets)
check "run.sh names its programs (${targets[*]})" test "${#targets[@]}" -ge 5
for wanted in venlox venlox-invoke venlox-testbed venlox-testbed-sfu venlox-testbed-store; do
  check "among them $wanted" bash -c "printf '%s\n' ${targets[*]} | grep -qx '$wanted'"
done
inputs=$(ninja -C "$build_dir" -t inputs "${targets[@]}" 2>/dev/null)
check "ninja knows what they are built from" test -n "$inputs"
check "the test programs' precompiled header is not among it" bash -c "! grep -q 'venlox_pch_test' <<<\"\$0\"" "$inputs"
check "nor GoogleTest" bash -c "! grep -qi 'gtest' <<<\"\$0\"" "$inputs"
check "nor a test source" bash -c "! grep -q '/tests/[^/]*_test\.cpp' <<<\"\$0\"" "$inputs"

echo "$failures failure(s)"
test "$failures" -eq 0
