#!/usr/bin/env bash
# The asset table's compressed forms taken from the cache are exactly what compressing gives:
# a kept entry is used again, and a damaged, cut-short or foreign entry is compressed anew and
# written over, so the table never carries bytes that do not open to its file.
#   ui/tests/asset_gen_cache_test.sh <venlox_ui_asset_gen>
set -uo pipefail
gen=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
mkdir -p "$work/dist/assets"
printf '<!doctype html><title>x</title>' > "$work/dist/index.html"
for i in 1 2 3; do seq 1 $((i * 4000)) | sed "s/^/const v$i = /" > "$work/dist/assets/part$i.js"; done
head -c 3000 /dev/urandom > "$work/dist/assets/noise.woff2"

"$gen" "$work/plain.cpp" "$work/plain.bin" "$work/dist" || { echo "FAIL: the table without a cache"; exit 1; }
# The table names its blob by path: compare the tables with that name left out.
table() { sed "s|$work/[a-z-]*\.bin||" "$1"; }
same_as_plain() { cmp -s "$work/plain.bin" "$work/$1.bin" && diff -q <(table "$work/plain.cpp") <(table "$work/$1.cpp") >/dev/null; }
entry_of() { echo "$work/cache/$(sha256sum "$1" | cut -d' ' -f1).br"; }

"$gen" --cache "$work/cache" "$work/first.cpp" "$work/first.bin" "$work/dist"
check "a first run with an empty cache gives the table made without one" same_as_plain first
check "and keeps one entry per file" test "$(ls "$work/cache" | wc -l)" -eq 5

big=$(entry_of "$work/dist/assets/part3.js")
touch -d '40 days ago' "$(entry_of "$work/dist/index.html")"
printf 'x' > "$work/cache/0000-unused.br"
touch -d '40 days ago' "$work/cache/0000-unused.br"
"$gen" --cache "$work/cache" "$work/again.cpp" "$work/again.bin" "$work/dist"
check "a second run takes the kept forms and gives the same table" same_as_plain again
check "an entry no run used for a month is removed" test ! -e "$work/cache/0000-unused.br"
check "an old entry in use is kept" test -e "$(entry_of "$work/dist/index.html")"

# Each damage in turn, to the largest file's entry: the table must still be the plain one.
damage_cut() { head -c 100 "$big" > "$big.tmp" && mv "$big.tmp" "$big"; }
damage_flip() { printf '\xff\xff\xff\xff' | dd of="$big" bs=1 seek=20 conv=notrunc status=none; }
damage_foreign() { cp "$(entry_of "$work/dist/assets/part1.js")" "$big"; }
damage_empty() { : > "$big"; }
for damage in cut flip foreign empty; do
  "damage_$damage"
  "$gen" --cache "$work/cache" "$work/$damage.cpp" "$work/$damage.bin" "$work/dist"
  check "an entry $damage is not used: the table is the plain one" same_as_plain "$damage"
  check "and the entry is written anew, opening to its file" bash -c 'brotli -d -c "$1" | cmp -s - "$2"' _ "$big" "$work/dist/assets/part3.js"
  "$gen" --cache "$work/cache" "$work/$damage-next.cpp" "$work/$damage-next.bin" "$work/dist"
  check "and the next run, from the rewritten entry, gives it too" same_as_plain "$damage-next"
done

# A cache that cannot be made (its path runs through a file) leaves the table whole.
"$gen" --cache "$work/plain.bin/cache" "$work/unmade.cpp" "$work/unmade.bin" "$work/dist"
check "a cache that cannot be made still gives the plain table" same_as_plain unmade
[ "$failures" -eq 0 ] && echo "all asset cache checks passed"
exit $((failures > 0))
