#pragma once
// The anchor of every log check: the pinned log keys (the build's own, plus those of the
// environment variable, both handed in by the caller), the check that a served key document
// names a pinned or authorised key, the unattributed-key-set warning, and the acceptance of a
// bundle's tree head and of single leaves.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/documents.hpp"
#include "brindle/merkle.hpp"

namespace brindle {

inline constexpr std::string_view kPinnedKeysVariable = "VENLOX_VERIFY_PINNED_KEYS_HEX";
inline constexpr std::string_view kUntrustedServedKey =
    "served public_key.json does not match the pinned log key — refusing to trust the served log";

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_ms();

// The key texts of the variable's value: split at commas and white space, empty pieces dropped.
std::vector<std::string> pinned_key_pieces(std::string_view value);
// The build's key first, then the pieces of the variable when it is set and valid UTF-8.
std::vector<std::string> pinned_log_keys(std::string_view built_in, std::optional<std::string_view> variable);

struct TrustedServedKeys {
  std::string primary;
  std::vector<PublicKeyEntry> keys;
};
// The served keys in force whose key id is that of a pinned or an authorised key.
std::expected<TrustedServedKeys, std::string> trusted_served_keys(const PublicKeyDoc& doc, std::uint64_t now_ms,
                                                                  const std::vector<std::string>& pinned,
                                                                  const std::vector<std::string>& authorised);

// A key set that could not be tied to the root clears `verified` and heads the warnings.
void note_unattributed_key_set(const std::optional<std::string>& outcome, bool& verified,
                               std::vector<std::string>& warnings);

struct VerifiedHead {
  std::string root_hex;
  std::optional<Sth> head;
  std::uint64_t tree_size = 0;
  std::map<std::uint64_t, InclusionProof> proofs;  // only those for exactly this size
  bool signature_valid = false;

  // Whether the entry at `leaf_index` of `entries` is provably in the chosen head's tree.
  bool check_inclusion(const std::vector<Entry>& entries, std::uint64_t leaf_index) const;
};

VerifiedHead verify_bundle_head(const LogBundle& bundle, std::uint64_t now_ms, std::string_view label);

}  // namespace brindle
