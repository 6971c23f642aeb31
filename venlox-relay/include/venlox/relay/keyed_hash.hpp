#pragma once
// Hash-table hashing under a key drawn per table, so entries cannot be chosen to share a
// bucket: SipHash over texts and fixed-size byte keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "venlox/crypto/short_hash.hpp"

namespace venlox::relay {

struct KeyedHash {
  crypto::ShortHashKey key = crypto::random_short_hash_key();

  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(
        crypto::short_hash(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const {
    return static_cast<std::size_t>(crypto::short_hash(key, bytes));
  }
};

}  // namespace venlox::relay
