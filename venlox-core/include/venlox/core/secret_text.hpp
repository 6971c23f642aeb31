#pragma once
// A text that is key material (a Secret Key, a normalised form of it): held in a buffer
// that wipes itself, so no copy of it is left behind in freed memory.
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(crypto::as_bytes(text)) {}
  explicit SecretText(crypto::SecretBytes bytes) : bytes_(std::move(bytes)) {}

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  crypto::ByteView bytes() const { return bytes_.view(); }
  SecretText clone() const { return SecretText(bytes_.clone()); }

 private:
  crypto::SecretBytes bytes_;
};

}  // namespace venlox::core
