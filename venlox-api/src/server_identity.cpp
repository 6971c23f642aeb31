/*
 * Builds the bytes for the server identity proof: a message made of a label and a nonce, and a
 * SHA-256 digest over a label and key bytes. It also maps IdentityProof to its JSON keys.
 */
#include "venlox/api/server_identity.hpp"

#include <algorithm>

#include "venlox/crypto/hash.hpp"

namespace venlox::api {

namespace {

constexpr WireField<IdentityProof> kProofFields[] = {
    field<&IdentityProof::key>("key"),
    field<&IdentityProof::signature>("signature"),
};
constexpr WireRecord<IdentityProof> kProof{"struct IdentityProof", kProofFields};

crypto::ByteView identity_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

const WireRecord<IdentityProof>& wire_record(std::type_identity<IdentityProof>) { return kProof; }

std::string identity_proof_message(std::span<const std::uint8_t> nonce) {
  std::string message(kIdentityProofLabel);
  // The zero byte marks where the label ends, and the explicit length below keeps zero bytes
  // inside the nonce.
  message.push_back('\0');
  message.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return message;
}

std::array<std::uint8_t, 32> identity_key_digest(std::span<const std::uint8_t> key_bytes) {
  crypto::Hasher hasher(crypto::HashAlg::Sha256);
  hasher.update(identity_text_bytes(kIdentityDigestLabel));
  // Same layout as the message: label, zero byte, then the data. Changing the order or the
  // separator changes the digest.
  const std::uint8_t zero = 0;
  hasher.update(crypto::ByteView(&zero, 1));
  hasher.update(crypto::ByteView(key_bytes.data(), key_bytes.size()));
  const auto digest = hasher.finish();
  std::array<std::uint8_t, 32> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace venlox::api
