#pragma once
// The operator's signed list of relays that must no longer be used, and the one shared
// record per process that holds the latest accepted list. A list never goes back to an
// older number; an expired list stays held but answers nothing.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/errors.hpp"
#include "venlox/relay/keyed_hash.hpp"

namespace venlox::relay {

inline constexpr std::string_view kRevocationsType = "venlox-relay-revocations";

using KeyedTextSet = std::unordered_set<std::string, KeyedHash>;

struct AcceptedRevocations {
  KeyedTextSet addresses;    // normalised address texts
  KeyedTextSet cert_hashes;  // canonical base64 of each SHA-256
  std::uint64_t seq = 0;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
};

enum class RevocationVerdict : std::uint8_t { NotRevoked = 0, Revoked = 1, Unknown = 2 };

struct RevocationSet {
  explicit RevocationSet(std::optional<std::string> pinned_key_text) : pinned_key(std::move(pinned_key_text)) {}

  const std::optional<std::string> pinned_key;  // none: not configured
  mutable std::shared_mutex lock;               // held for one look-up or the final replace
  std::optional<AcceptedRevocations> current;
  std::uint64_t high_water_seq = 0;
};
using RevocationSetHandle = std::shared_ptr<RevocationSet>;

RevocationSetHandle new_revocation_set(std::optional<std::string> pinned_key_text);

// Surrounding white space removed, A to Z lower-cased, every other byte kept.
std::string normalize_revoked_addr(std::string_view address);

// Accepts a signed list whose seq is at least `floor` and the held one; gives its seq.
std::expected<std::uint64_t, RevocationError> apply_signed(RevocationSet& set, std::string_view envelope,
                                                           std::int64_t now, std::uint64_t floor);

RevocationVerdict check_revocation(const RevocationSet& set, std::string_view address,
                                   crypto::ByteView certificate_der, std::int64_t now);

// The seq of the held list, when there is one (expired or not).
std::optional<std::uint64_t> current_revocation_seq(const RevocationSet& set);

}  // namespace venlox::relay
