#include "venlox/relay/peer_auth.hpp"

#include <algorithm>

#include "brindle/signatures.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::relay {

namespace {

// |timestamp - now| <= window without overflow anywhere in the 64-bit range.
bool within_window(std::uint64_t timestamp, std::uint64_t now) {
  return timestamp >= now ? timestamp - now <= kPeerAuthWindowSeconds : now - timestamp <= kPeerAuthWindowSeconds;
}

crypto::ByteView as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<AuthenticatedPeer> verify_peer_auth(const PeerAuth& auth, std::uint64_t now) {
  if (auth.user_id.empty() || auth.device_id.empty()) return std::nullopt;
  if (!within_window(auth.timestamp, now)) return std::nullopt;
  if (auth.mldsa_device_pub.size() != api::kAccountIdPubSize || auth.signature.size() != brindle::kSignatureBytes)
    return std::nullopt;

  const auto device_key = crypto::mldsa::VerifyingKey::decode(crypto::mldsa::ParameterSet::MlDsa44,
                                                              auth.mldsa_device_pub);
  if (!device_key || !brindle::signature_decodes(auth.signature)) return std::nullopt;
  const std::string statement = auth_statement(auth.user_id, auth.device_id, auth.timestamp, auth.nonce);
  if (!crypto::mldsa::verify(*device_key, as_bytes(statement), {}, auth.signature)) return std::nullopt;

  if (!api::device_cert_v2_verify(auth.account_id_pub, auth.device_id, auth.ed25519_device_pub,
                                  auth.mldsa_device_pub, auth.cert_identity_version, auth.cert_issued_at,
                                  auth.cert_signature))
    return std::nullopt;

  AuthenticatedPeer peer{auth.user_id, {}};
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, auth.account_id_pub);
  std::copy_n(digest.begin(), peer.account_digest.size(), peer.account_digest.begin());
  return peer;
}

}  // namespace venlox::relay
