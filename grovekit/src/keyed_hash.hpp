#pragma once
// Hash sets keyed by bytes that peers choose use a keyed hash under keys drawn per set:
// without the keys a peer cannot steer many entries into one bucket and make every
// insert a long search.
#include "grovekit/codec.hpp"
#include "venlox/crypto/short_hash.hpp"

namespace grovekit {

struct KeyedBytesHash {
  venlox::crypto::ShortHashKey keys = venlox::crypto::random_short_hash_key();
  std::size_t operator()(const Bytes& b) const noexcept {
    return static_cast<std::size_t>(venlox::crypto::short_hash(keys, b));
  }
};

}  // namespace grovekit
