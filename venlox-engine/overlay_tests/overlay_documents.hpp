/*
 * Builds JSON payloads in steps: `listed_relay` entries go into `directory_payload`,
 * `revoked_entry` items into `revocation_payload`. Each builder returns a plain value that a test
 * can still change, so `signed_document` comes last: a later edit to the payload does not reach
 * the envelope already made. No builder checks its input, which lets tests make malformed or
 * expired documents too.
 */
#pragma once
// The operator's documents as the overlay tests sign them: a directory payload with its
// relays, peers and anchor, and a revocation list, both under the fixed test signer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signed_documents.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::engine::overlay::testing {

using relay::testing::DocumentSigner;
using relay::testing::operator_signer;

// Fixed instant in Unix seconds, long past on the system clock: documents with the default expiry
// are current only to a reader given a time near this one.
inline constexpr std::int64_t kDocNow = 1'700'000'000;

inline api::ordered_json listed_relay(std::string addr, const crypto::Bytes& cert, std::string region = {}) {
  api::ordered_json out = api::ordered_json::object();
  out["addr"] = std::move(addr);
  out["cert_b64"] = api::base64_encode(cert);
  if (!region.empty()) out["region"] = std::move(region);
  return out;
}

// By default valid from 1'699'999'990 to 1'700'003'600; pass an `expires_at` below `kDocNow` for
// an expired directory.
inline api::ordered_json directory_payload(api::ordered_json relays, std::int64_t expires_at = kDocNow + 3600) {
  api::ordered_json out = api::ordered_json::object();
  out["version"] = 1;
  out["type"] = "venlox-relay-directory";
  out["issued_at"] = kDocNow - 10;
  out["expires_at"] = expires_at;
  out["relays"] = std::move(relays);
  return out;
}

// An absent `path` or `count` leaves its key out, whereas `revoked_entry` writes null.
inline api::ordered_json anchor(std::uint64_t seq, std::optional<std::uint32_t> count = std::nullopt,
                                std::optional<std::string> path = std::nullopt) {
  api::ordered_json out = api::ordered_json::object();
  out["seq"] = seq;
  if (path) out["path"] = *path;
  if (count) out["count"] = *count;
  return out;
}

inline api::ordered_json revocation_payload(std::uint64_t seq, api::ordered_json revoked = api::ordered_json::array(),
                                            std::int64_t expires_at = kDocNow + 3600) {
  api::ordered_json out = api::ordered_json::object();
  out["version"] = 1;
  out["type"] = "venlox-relay-revocations";
  out["seq"] = seq;
  out["issued_at"] = kDocNow - 10;
  out["expires_at"] = expires_at;
  out["revoked"] = std::move(revoked);
  return out;
}

inline api::ordered_json revoked_entry(std::optional<std::string> addr, std::optional<crypto::Bytes> cert) {
  api::ordered_json out = api::ordered_json::object();
  out["addr"] = addr ? api::ordered_json(*addr) : api::ordered_json(nullptr);
  // The hash covers the raw certificate bytes, not the base64 text that `listed_relay` writes.
  out["cert_sha256_b64"] =
      cert ? api::ordered_json(api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, *cert))) : api::ordered_json(nullptr);
  return out;
}

inline std::string signed_document(const api::ordered_json& payload) {
  return operator_signer().envelope(DocumentSigner::text_of(payload));
}

// Four bytes, not a parseable certificate; different tags give different bytes, so `fake_cert(5)`
// and `fake_cert(6)` stand for two relays.
inline crypto::Bytes fake_cert(std::uint8_t tag) { return crypto::Bytes{0x30, 0x82, 0x01, tag}; }

}  // namespace venlox::engine::overlay::testing
