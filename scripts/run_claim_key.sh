#!/usr/bin/env bash
# The run command's own "dev-1" Discord claim key. The fixture key in testdata/discord has its
# seed in the tree, so anyone could sign an attestation a build trusting it accepts: it is the
# test build's alone. A run makes a key pair of its own at its first start and keeps it.
#
#   run_claim_key.sh <folder>
#     makes <folder>/dev-1.seed (the 32-byte Ed25519 seed, unpadded base64url, for the stand-in
#     relay) and <folder>/dev-1.pub (its public half, the same form, for the build) unless both
#     are there, in a folder only this user may read, and prints the public half.
set -euo pipefail
folder=$1
seed_file=$folder/dev-1.seed
pub_file=$folder/dev-1.pub
base64url() { basenc --base64url -w0 | tr -d '='; }
if [ ! -s "$seed_file" ] || [ ! -s "$pub_file" ]; then
  umask 077
  mkdir -p "$folder"
  chmod 700 "$folder"
  der=$folder/dev-1.der
  trap 'rm -f "$der"' EXIT
  openssl genpkey -algorithm ed25519 -outform DER -out "$der"
  # A PKCS#8 Ed25519 key ends in its 32-byte seed, a public key's DER in its 32 bytes.
  tail -c 32 "$der" | base64url >"$seed_file.new"
  openssl pkey -inform DER -in "$der" -pubout -outform DER | tail -c 32 | base64url >"$pub_file.new"
  echo >>"$seed_file.new"
  echo >>"$pub_file.new"
  # The public half goes last: a start stopped half way makes both again.
  mv "$seed_file.new" "$seed_file"
  mv "$pub_file.new" "$pub_file"
fi
head -n 1 "$pub_file"
