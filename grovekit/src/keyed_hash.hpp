#pragma once
// Hash sets keyed by bytes that peers choose use a keyed hash under keys drawn per set:
// without the keys a peer cannot steer many entries into one bucket and make every
// insert a long search.
#include <algorithm>

#include "grovekit/codec.hpp"
#include "venlox/crypto/short_hash.hpp"

namespace grovekit {

struct KeyedBytesHash {
  venlox::crypto::ShortHashKey keys = venlox::crypto::random_short_hash_key();
  std::size_t operator()(const Bytes& b) const noexcept {
    return static_cast<std::size_t>(venlox::crypto::short_hash(keys, b));
  }
};

// The same over views of bytes that live elsewhere for as long as the set: a set that only
// asks whether a key came before holds no copies of the keys.
struct KeyedViewHash {
  venlox::crypto::ShortHashKey keys = venlox::crypto::random_short_hash_key();
  std::size_t operator()(ByteView b) const noexcept {
    return static_cast<std::size_t>(venlox::crypto::short_hash(keys, b));
  }
};
struct SameBytes {
  bool operator()(ByteView a, ByteView b) const noexcept { return std::ranges::equal(a, b); }
};

}  // namespace grovekit
