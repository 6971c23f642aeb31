#!/usr/bin/env bash
# An add-with-path commit and a self-update at 10, 100 and 1,000 members in both suites of the
# commit bench (1: X25519 with Ed25519, 82: X-Wing with ML-DSA-44), beside X25519 alone (an
# agreement, a public key, both in runs of 64) and an X25519 HPKE seal, before and after a
# change (bench/before_after.sh).
# Usage: bench/mls_add_before_after.sh <before venlox_bench> <after venlox_bench> [core (2)] [rounds (7)]
set -euo pipefail
exec "$(dirname "$0")/before_after.sh" "$1" "$2" "${3:-2}" "${4:-7}" \
  'BM_CreateAddCommit/(1|82)/(10|100|1000)/' 'BM_CreateSelfUpdate/(1|82)/1000/' \
  'BM_X25519Agreement$' 'BM_X25519PublicKey$' 'BM_X25519(Agreement|PublicKeys)Each/64$' '^seal/x25519$'
