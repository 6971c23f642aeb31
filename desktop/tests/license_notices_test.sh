#!/usr/bin/env bash
# The open-source notices module the build embedded into the interface names what the
# program really holds: every shared library ldd finds in the program (by the package dpkg
# says owns it), the statically linked SQLCipher archive (which ldd cannot see) with its
# copyright text, and the npm packages of the interface. The module is a script the page
# imports. A program linked to a library no package owns stops the generator with the
# library named.
# Usage: license_notices_test.sh <venlox> <notices module> <generator script> <node>
set -uo pipefail
venlox=$1 module=$2 generator=$3 node=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
notices=$work/notices.json
# What the page gets when it imports the module.
cp "$module" "$work/notices.mjs"
"$node" --input-type=module -e "const m = await import(process.argv[1]); process.stdout.write(JSON.stringify(m.default));" \
  "$work/notices.mjs" >"$notices" 2>"$work/import.err"

failures=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
holds() { jq -e "$1" "$notices" >/dev/null; }
has_package() { holds "any(.packages[]; .name == \"$1\" and .ecosystem == \"$2\")"; }

check "the module imports as a script ($(head -c 200 "$work/import.err"))" test -s "$notices"
check "they are a notices module" holds '.schema == 1 and .product == "desktop" and (.packages | length) > 0'

# Every package points only at texts that exist.
check "every text index is in range" holds '(.texts | length) as $n | all(.packages[].texts[]; . >= 0 and . < $n)'

# The static archive: its package and its copyright file's text.
check "libsqlcipher-dev (linked statically) is listed" has_package libsqlcipher-dev debian
copyright_text=$(jq -r '.packages[] | select(.name == "libsqlcipher-dev") | .texts[0] as $i | $i' "$notices")
if [ -n "$copyright_text" ]; then
  jq -r --argjson i "$copyright_text" '.texts[$i]' "$notices" >"$work/listed"
  check "its text is the package's copyright file" cmp -s <(cat /usr/share/doc/libsqlcipher-dev/copyright; echo) "$work/listed"
fi

# The sources the tree keeps of other projects, with their own licence texts.
check "rnnoise (kept in the tree) is listed" has_package rnnoise vendored
rnnoise_text=$(jq -r '.packages[] | select(.name == "rnnoise") | .texts[0]' "$notices")
if [ -n "$rnnoise_text" ]; then
  jq -r --argjson i "$rnnoise_text" '.texts[$i]' "$notices" >"$work/rnnoise"
  check "its text is its COPYING file" cmp -s <(cat "$(dirname "$0")/../../third_party/rnnoise/COPYING"; echo) "$work/rnnoise"
fi

# Every shared library the loader resolves belongs to a listed package.
ldd "$venlox" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^\s*\(\/[^ ]*\) (.*/\1/p' | sort -u >"$work/libs"
check "ldd names libraries" test -s "$work/libs"
paths=()
while read -r lib; do paths+=("$(readlink -f "$lib")"); done <"$work/libs"
dpkg -S "${paths[@]}" 2>/dev/null | sed -n 's/^\([^:,]*\).*: \/.*/\1/p' | sort -u >"$work/owners"
missing=""
while read -r pkg; do has_package "$pkg" debian || missing="$missing $pkg"; done <"$work/owners"
check "every package owning a linked library is listed (missing:${missing:- none})" test -z "$missing"
check "libsodium23 is among them" has_package libsodium23 debian
check "the interface's react is listed" has_package react npm

# The failure rule: a library no package owns stops the generator, naming the library.
mkdir -p "$work/lib"
echo 'int win_local(void) { return 7; }' >"$work/lib/local.c"
echo 'int win_local(void); int main(void) { return win_local() == 7 ? 0 : 1; }' >"$work/main.c"
if cc -shared -fPIC -o "$work/lib/libwinlocal.so" "$work/lib/local.c" &&
   cc -o "$work/prog" "$work/main.c" -L"$work/lib" -lwinlocal -Wl,-rpath,"$work/lib"; then
  "$node" "$generator" --program "$work/prog" --out "$work/out.js" >"$work/gen.out" 2>&1
  status=$?
  check "the generator fails" test "$status" -ne 0
  check "it names the unowned library" grep -q "$work/lib/libwinlocal.so (no Debian package owns it)" "$work/gen.out"
  check "and writes no module" test ! -e "$work/out.js"
else
  echo "FAIL: could not build the unowned library"; failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
