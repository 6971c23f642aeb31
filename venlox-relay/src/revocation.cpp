#include "venlox/relay/revocation.hpp"

#include <mutex>
#include <vector>

#include "signed_document.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace {

struct RevokedEntry {
  std::optional<std::string> addr;
  std::optional<std::string> cert_sha256_b64;
};

struct RevocationPayload {
  std::uint32_t version = 0;
  std::string type;
  std::uint64_t seq = 0;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::vector<RevokedEntry> revoked;
};

constexpr api::WireField<RevokedEntry> kRevokedEntryFields[] = {
    api::field<&RevokedEntry::addr>("addr"),
    api::field<&RevokedEntry::cert_sha256_b64>("cert_sha256_b64"),
};
constexpr api::WireRecord<RevokedEntry> kRevokedEntry{"struct RevokedEntry", kRevokedEntryFields,
                                                      api::WireForms::object_or_array};
constexpr api::WireField<RevocationPayload> kPayloadFields[] = {
    api::field<&RevocationPayload::version>("version"),
    api::field<&RevocationPayload::type>("type"),
    api::field<&RevocationPayload::seq>("seq"),
    api::field<&RevocationPayload::issued_at>("issued_at"),
    api::field<&RevocationPayload::expires_at>("expires_at"),
    api::field<&RevocationPayload::revoked>("revoked"),
};
constexpr api::WireRecord<RevocationPayload> kPayload{"struct RevocationPayload", kPayloadFields,
                                                      api::WireForms::object_or_array};

const api::WireRecord<RevokedEntry>& wire_record(std::type_identity<RevokedEntry>) { return kRevokedEntry; }
const api::WireRecord<RevocationPayload>& wire_record(std::type_identity<RevocationPayload>) { return kPayload; }

using E = RevocationError;

std::string cert_hash_text(crypto::ByteView certificate_der) {
  return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, certificate_der));
}

// Both sets of a list, or the first entry that cannot be enforced.
std::expected<AcceptedRevocations, RevocationError> build_sets(const RevocationPayload& payload) {
  AcceptedRevocations out;
  for (const auto& entry : payload.revoked) {
    const std::string_view addr = entry.addr ? text::trim_unicode_white_space(*entry.addr) : std::string_view{};
    const std::string_view hash =
        entry.cert_sha256_b64 ? text::trim_unicode_white_space(*entry.cert_sha256_b64) : std::string_view{};
    if (addr.empty() && hash.empty())
      return std::unexpected(E(E::Unenforceable{"entry carries no addr and no cert_sha256_b64"}));
    if (!addr.empty()) out.addresses.insert(normalize_revoked_addr(addr));
    if (!hash.empty()) {
      const auto bytes = api::base64_decode(hash);
      if (!bytes) return std::unexpected(E(E::Unenforceable{"cert_sha256_b64 is not base64"}));
      if (bytes->size() != 32) return std::unexpected(E(E::Unenforceable{"cert_sha256_b64 is not a 32-byte SHA-256"}));
      out.cert_hashes.insert(api::base64_encode(*bytes));
    }
  }
  out.seq = payload.seq;
  out.issued_at = payload.issued_at;
  out.expires_at = payload.expires_at;
  return out;
}


}  // namespace

RevocationSetHandle new_revocation_set(std::optional<std::string> pinned_key_text) {
  return std::make_shared<RevocationSet>(std::move(pinned_key_text));
}

std::string normalize_revoked_addr(std::string_view address) {
  std::string out(text::trim_unicode_white_space(address));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<std::uint64_t, RevocationError> apply_signed(RevocationSet& set, std::string_view envelope,
                                                           std::int64_t now, std::uint64_t floor) {
  if (!set.pinned_key) return std::unexpected(E(E::NotConfigured{}));
  std::uint64_t effective_floor = floor;
  {
    std::shared_lock read(set.lock);
    effective_floor = std::max(effective_floor, set.high_water_seq);
  }
  // Verification and parsing hold no lock: a slow apply never stalls the look-ups.
  const auto payload_bytes = verify_envelope(envelope, *set.pinned_key);
  if (!payload_bytes) return std::unexpected(document_error_of<RevocationError>(payload_bytes.error()));
  const auto payload = api::read_wire_text<RevocationPayload>(bytes_as_text(*payload_bytes));
  if (!payload) return std::unexpected(E(E::MalformedPayload{}));
  if (payload->version != 1) return std::unexpected(E(E::UnsupportedVersion{payload->version}));
  if (payload->type != kRevocationsType) return std::unexpected(E(E::WrongType{payload->type}));
  if (now >= payload->expires_at) return std::unexpected(E(E::Expired{now, payload->expires_at}));
  if (payload->seq < effective_floor) return std::unexpected(E(E::RolledBack{payload->seq, effective_floor}));
  auto accepted = build_sets(*payload);
  if (!accepted) return std::unexpected(std::move(accepted.error()));

  std::unique_lock write(set.lock);
  // Another apply may have won while this one verified.
  if (payload->seq < set.high_water_seq)
    return std::unexpected(E(E::RolledBack{payload->seq, set.high_water_seq}));
  set.high_water_seq = payload->seq;
  set.current = std::move(*accepted);
  return payload->seq;
}

RevocationVerdict check_revocation(const RevocationSet& set, std::string_view address,
                                   crypto::ByteView certificate_der, std::int64_t now) {
  if (!set.pinned_key) return RevocationVerdict::Unknown;
  const std::string normalised = normalize_revoked_addr(address);
  const std::string cert_hash = cert_hash_text(certificate_der);
  std::shared_lock read(set.lock);
  if (!set.current || now >= set.current->expires_at) return RevocationVerdict::Unknown;
  if (set.current->addresses.contains(normalised)) return RevocationVerdict::Revoked;
  if (set.current->cert_hashes.contains(cert_hash)) return RevocationVerdict::Revoked;
  return RevocationVerdict::NotRevoked;
}

std::optional<std::uint64_t> current_revocation_seq(const RevocationSet& set) {
  std::shared_lock read(set.lock);
  if (!set.current) return std::nullopt;
  return set.current->seq;
}

}  // namespace venlox::relay
