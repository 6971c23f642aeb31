#pragma once
// The secret-timing check: a build of the primitives (VENLOX_SECRET_TIMING_CHECK) run under
// valgrind's memcheck with the secret key material marked undefined, so that every branch
// or memory index that depends on a secret is reported. Internal to the library.
//
// `declassify` marks the few values that the algorithms make public on purpose: outputs
// (a signature once accepted, the matrix seed of a key) and what a rejection loop may
// reveal (whether an attempt was rejected, and that attempt's challenge). In every other
// build it is nothing.
#include <cstddef>

#ifdef VENLOX_SECRET_TIMING_CHECK
#include <valgrind/memcheck.h>
#endif

namespace venlox::crypto {
namespace mldsa {
class SigningKey;
}

namespace detail {

inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#ifdef VENLOX_SECRET_TIMING_CHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

#ifdef VENLOX_SECRET_TIMING_CHECK
// Marks the secret parts of an expanded ML-DSA key (K, s1, s2, t0) undefined.
void mark_signing_key_secret(const mldsa::SigningKey& key);
#endif

}  // namespace detail
}  // namespace venlox::crypto
