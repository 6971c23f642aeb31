#!/usr/bin/env bash
# The run command's own transparency-log and release-signing keys. A build that pinned keys whose
# private halves are in the tree would trust whatever anyone signed with them, so a run makes its
# own at its first start and keeps them.
#
#   run_log_keys.sh <folder> [<older folder>]
#     makes, unless they are there, in a folder only this user may read:
#       <folder>/root_key.seed, <folder>/log_key.seed  the stand-in log's two 32-byte key seeds
#         (the testbed reads them with --tlog-keys and announces their public halves)
#       <folder>/release.sec, <folder>/release.pub     the minisign pair release documents and
#         packages are signed with
#     and prints the public release key file as one line of base64, as the build pins it. Seeds
#     an older testbed made in <older folder> (its tlog/) are taken over, so the log it kept stays
#     signed by the keys the build pins.
set -euo pipefail
folder=$1
umask 077
mkdir -p "$folder"
chmod 700 "$folder"
older=${2:-}
for seed in root_key.seed log_key.seed; do
  if [ ! -s "$folder/$seed" ] && [ -n "$older" ] && [ "$(stat -c %s "$older/$seed" 2>/dev/null)" = 32 ]; then
    cp "$older/$seed" "$folder/$seed.new"
    mv "$folder/$seed.new" "$folder/$seed"
  fi
  if [ ! -s "$folder/$seed" ] || [ "$(stat -c %s "$folder/$seed")" != 32 ]; then
    head -c 32 /dev/urandom >"$folder/$seed.new"
    mv "$folder/$seed.new" "$folder/$seed"
  fi
done
if [ ! -s "$folder/release.sec" ] || [ ! -s "$folder/release.pub" ]; then
  rm -f "$folder/release.sec.new" "$folder/release.pub.new"
  minisign -G -W -p "$folder/release.pub.new" -s "$folder/release.sec.new" >/dev/null </dev/null
  # The public half goes last: a start stopped half way makes both again.
  mv "$folder/release.sec.new" "$folder/release.sec"
  mv "$folder/release.pub.new" "$folder/release.pub"
fi
base64 -w0 "$folder/release.pub"
echo
