#!/usr/bin/env bash
# The web interface's language assets as built: for each language its "locale-<code>" asset
# (bytes as shipped and gzipped), and the main script, which carries English. Builds the
# interface of the given tree into a folder of its own (its web folder needs its npm packages
# installed), or reads an already built one.
# Usage: bench/locale_assets.sh [<web folder (ui/web)> | --dist <built folder>]
set -euo pipefail
if [ "${1:-}" = --dist ]; then
  dist=$2
else
  web=$(cd "${1:-$(dirname "$0")/../ui/web}" && pwd)
  dist=$(mktemp -d)
  trap 'rm -rf "$dist"' EXIT
  (cd "$web" && VENLOX_UI_OUT_DIR=$dist npx vite build >"$dist.log" 2>&1) || { tail -20 "$dist.log"; exit 1; }
fi
sizes() { printf '%-10s %9d %9d\n' "$1" "$(stat -c %s "$2")" "$(gzip -9c "$2" | wc -c)"; }
printf '%-10s %9s %9s\n' asset bytes gzipped
for file in "$dist"/assets/index.*.js; do sizes main "$file"; done
total=0
for file in "$dist"/assets/locale-*.js; do
  code=$(basename "$file" | sed 's/^locale-\(.*\)\.[^.]*\.js$/\1/')
  sizes "$code" "$file"
  total=$((total + $(stat -c %s "$file")))
done
echo "all language assets: $total bytes"
