#pragma once
// A text that is a secret (a Secret Key and its normalised form, a PIN, a session token):
// held in a buffer that wipes itself, so no copy of it is left behind in freed memory.
// Copies are made only on purpose, with clone().
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(crypto::as_bytes(text)) {}
  explicit SecretText(crypto::SecretBytes bytes) : bytes_(std::move(bytes)) {}

  // Takes a text that arrived in a plain string and wipes the string's buffer.
  static SecretText take(std::string& text) {
    SecretText out(text);
    crypto::secure_wipe(text.data(), text.capacity());
    text.clear();
    return out;
  }

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  crypto::ByteView bytes() const { return bytes_.view(); }
  SecretText clone() const { return SecretText(bytes_.clone()); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.bytes_ == b.bytes_; }

 private:
  crypto::SecretBytes bytes_;
};

}  // namespace venlox::core
