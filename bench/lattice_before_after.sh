#!/usr/bin/env bash
# The lattice primitives' lines before and after a change (bench/before_after.sh):
# ML-KEM-1024 decapsulation, ML-DSA-65 key generation and signing from the seed, ML-DSA-44
# verification from the encoded key and from the expanded one (all on the AVX2 path).
# Usage: bench/lattice_before_after.sh <before venlox_bench> <after venlox_bench> [core (2)] [rounds (9)]
set -euo pipefail
exec "$(dirname "$0")/before_after.sh" "$1" "$2" "${3:-2}" "${4:-9}" 'BM_MlKemDecaps/set:1024/avx2:1$' \
  'BM_MlDsaKeygen/set:1/avx2:1$' 'BM_MlDsaSignFromSeed/set:1/avx2:1/' 'BM_MlDsaVerifyEncoded/set:0/avx2:1$' \
  'BM_MlDsaVerifyExpanded/set:0/avx2:1$'
