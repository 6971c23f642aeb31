#!/usr/bin/env bash
# Checks that the test switches (the VENLOX_TEST_* variables, VENLOX_CRASH_AT and the window's
# VENLOX_DEV_SCRIPT) are compiled
# only into the builds meant to hold them: no name of one in the files after --absent, the
# name of one in each file after --present. Each option takes one argument, a ;-separated list
# of files (what CMake hands over), possibly empty.
#   scripts/check_test_switches.sh --absent "build-run/desktop/venlox;build-run/tools/venlox-invoke"
set -euo pipefail
pattern='VENLOX_(TEST_[A-Z0-9_]+|CRASH_AT|DEV_SCRIPT)'
absent=""
present=""
while [ $# -gt 0 ]; do
  case "$1" in
    --absent) absent=$2; shift 2 ;;
    --present) present=$2; shift 2 ;;
    *) echo "check_test_switches: unknown argument $1" >&2; exit 2 ;;
  esac
done
status=0
checked=0
IFS=';' read -r -a absent_files <<<"$absent"
IFS=';' read -r -a present_files <<<"$present"
for file in "${absent_files[@]}"; do
  [ -n "$file" ] || continue
  [ -f "$file" ] || { echo "check_test_switches: no file $file" >&2; exit 2; }
  checked=$((checked + 1))
  found=$(grep -a -o -E "$pattern" "$file" | sort -u | tr '\n' ' ' || true)
  if [ -n "$found" ]; then
    echo "$file holds test switches, which only a build with VENLOX_TEST_HOOKS may read: $found" >&2
    status=1
  fi
done
for file in "${present_files[@]}"; do
  [ -n "$file" ] || continue
  [ -f "$file" ] || { echo "check_test_switches: no file $file" >&2; exit 2; }
  checked=$((checked + 1))
  if ! grep -a -q -E "$pattern" "$file"; then
    echo "$file was built with VENLOX_TEST_HOOKS but holds no test switch: the check could not see one" >&2
    status=1
  fi
done
[ "$checked" -gt 0 ] || { echo "check_test_switches: no file to check" >&2; exit 2; }
[ "$status" = 0 ] && echo "check_test_switches: $checked files as expected"
exit "$status"
