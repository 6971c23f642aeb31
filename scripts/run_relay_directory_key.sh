#!/usr/bin/env bash
# The run command's relay directory key, made once per install: the seeds the stand-in's
# directory is signed with (in the file the testbed reads them from, private to this user) and
# the Ed25519 public key the run build pins, both kept in the folder given (.run/relay-directory).
# Prints the public key (standard base64). Nothing of it is in the tree.
# Usage: run_relay_directory_key.sh <folder>
set -euo pipefail
folder=${1:?usage: run_relay_directory_key.sh <folder>}
seeds=$folder/relay-directory-key.json
public=$folder/relay-directory.pub
if [ ! -s "$seeds" ] || [ ! -s "$public" ]; then
  mkdir -p "$folder"
  chmod 700 "$folder"
  ed_seed=$(openssl rand -hex 32)
  mldsa_seed=$(openssl rand -hex 32)
  # An Ed25519 private key in PKCS#8 is a fixed 16-byte head and the 32-byte seed.
  key=$(printf "$(printf '302e020100300506032b657004220420%s' "$ed_seed" | sed 's/../\\x&/g')" |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | base64 -w0)
  [ "${#key}" = 44 ] || { echo "run: could not make the relay directory key" >&2; exit 1; }
  (umask 077 && printf '{"ed25519_seed":"%s","mldsa_seed":"%s"}\n' "$ed_seed" "$mldsa_seed" >"$seeds.tmp")
  mv "$seeds.tmp" "$seeds"
  printf '%s\n' "$key" >"$public"
fi
head -n 1 "$public"
