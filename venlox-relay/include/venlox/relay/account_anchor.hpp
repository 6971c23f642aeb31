#pragma once
// Whether the account key a peer authenticated with is the key the public transparency log
// lists for that user: the log leaf, its audit path and a signed head of the account-key tree.
#include <cstdint>
#include <string_view>

#include "brindle/signatures.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/proto.hpp"

namespace venlox::relay {

// The tree the account keys are logged under.
inline constexpr std::string_view kAccountKeyTree = "account-key";
// How far ahead of the relay's clock a tree head may be.
inline constexpr std::uint64_t kTreeHeadLeadSeconds = 300;

enum class AnchorVerdict : std::uint8_t {
  Valid = 255,
  MalformedLeaf = 1,
  LeafMismatch = 2,
  BadTreeHeadSignature = 3,
  StaleTreeHead = 4,
  NotIncluded = 5,
};
std::string_view anchor_verdict_name(AnchorVerdict verdict);

// What a relay that asks for anchors is configured with.
struct AnchorPolicy {
  brindle::VerifyingKey log_key;
  std::uint64_t max_tree_head_age_seconds = 0;
};

// Pure: the comparisons and the time check run before the signature, so a mismatching or
// stale anchor costs no signature verification.
AnchorVerdict check_account_anchor(const brindle::VerifyingKey& log_key, std::uint64_t max_tree_head_age_seconds,
                                   const AccountAnchor& anchor, std::string_view expected_user_id,
                                   crypto::ByteView expected_account_key, std::uint32_t expected_identity_version,
                                   std::int64_t now);

}  // namespace venlox::relay
