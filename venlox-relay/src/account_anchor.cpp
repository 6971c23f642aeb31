/*
 * Checks that an account key is recorded in a signed Merkle tree log. The leaf must name the
 * expected user, version and key, the tree head must be recent and signed by the log key, and the
 * audit path must lead from the leaf to that head. check_account_anchor stops at the first test
 * that fails, so a verdict names one reason; it keeps no state and takes the time from its caller.
 */
#include "venlox/relay/account_anchor.hpp"

#include <array>
#include <string>

#include "brindle/merkle.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::relay {

namespace {

struct AccountKeyLeaf {
  std::string user_id;
  std::uint64_t identity_version = 0;
  std::string account_id_pub;  // lower-case hexadecimal
  std::int64_t seq = 0;
};

constexpr api::WireField<AccountKeyLeaf> kLeafFields[] = {
    api::field<&AccountKeyLeaf::user_id>("user_id"),
    api::field<&AccountKeyLeaf::identity_version>("identity_version"),
    api::field<&AccountKeyLeaf::account_id_pub>("account_id_pub"),
    api::field<&AccountKeyLeaf::seq>("seq"),
};
// An array carries no names, so for that form the order of kLeafFields decides which element goes
// to which field.
constexpr api::WireRecord<AccountKeyLeaf> kLeaf{"struct AccountKeyLeaf", kLeafFields,
                                                api::WireForms::object_or_array};
const api::WireRecord<AccountKeyLeaf>& wire_record(std::type_identity<AccountKeyLeaf>) { return kLeaf; }

// Milliseconds are cut to whole seconds: 1000999 becomes 1000, so at 1060 the age is 60, which
// passes a limit of 60 and fails one of 59.
bool tree_head_is_current(std::uint64_t timestamp_ms, std::int64_t now, std::uint64_t max_age_seconds) {
  const std::uint64_t t = timestamp_ms / 1000;
  // A negative clock counts as 0; a plain cast would turn it into a huge number and make every
  // head look old.
  const std::uint64_t n = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  // A head slightly ahead of the local clock is allowed and gets age 0 below. Comparing t with n
  // first keeps both unsigned subtractions from wrapping.
  if (t > n && t - n > kTreeHeadLeadSeconds) return false;
  const std::uint64_t age = t > n ? 0 : n - t;
  return age <= max_age_seconds;
}

}  // namespace

std::string_view anchor_verdict_name(AnchorVerdict verdict) {
  switch (verdict) {
    case AnchorVerdict::Valid: return "Valid";
    case AnchorVerdict::MalformedLeaf: return "MalformedLeaf";
    case AnchorVerdict::LeafMismatch: return "LeafMismatch";
    case AnchorVerdict::BadTreeHeadSignature: return "BadTreeHeadSignature";
    case AnchorVerdict::StaleTreeHead: return "StaleTreeHead";
    case AnchorVerdict::NotIncluded: return "NotIncluded";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

AnchorVerdict check_account_anchor(const brindle::VerifyingKey& log_key, std::uint64_t max_tree_head_age_seconds,
                                   const AccountAnchor& anchor, std::string_view expected_user_id,
                                   crypto::ByteView expected_account_key, std::uint32_t expected_identity_version,
                                   std::int64_t now) {
  const std::string_view leaf_text(reinterpret_cast<const char*>(anchor.leaf.data()), anchor.leaf.size());
  const auto leaf = api::read_wire_text<AccountKeyLeaf>(leaf_text);
  if (!leaf) return AnchorVerdict::MalformedLeaf;
  if (leaf->user_id != expected_user_id) return AnchorVerdict::LeafMismatch;
  // Compared at 64 bits: cut to 32, a leaf version of 4294967297 would pass for 1.
  if (leaf->identity_version != std::uint64_t{expected_identity_version}) return AnchorVerdict::LeafMismatch;
  // Byte for byte against the lower-case form: an upper-case leaf is another leaf.
  if (leaf->account_id_pub != brindle::encode_hex(expected_account_key)) return AnchorVerdict::LeafMismatch;
  // The timestamp is not yet proven here, as the signature is checked next. A head that is both
  // old and badly signed is therefore reported as stale.
  if (!tree_head_is_current(anchor.tree_head_timestamp, now, max_tree_head_age_seconds))
    return AnchorVerdict::StaleTreeHead;

  const brindle::Sth head{anchor.tree_size, brindle::encode_hex(anchor.tree_head_root), anchor.tree_head_timestamp,
                          brindle::encode_hex(anchor.tree_head_signature), std::nullopt};
  if (!brindle::verify_sth_signature(head, log_key, brindle::kAccountKeysLabel))
    return AnchorVerdict::BadTreeHeadSignature;

  // Takes the same tree_size as the head above, so the two cannot disagree about the size of the
  // tree.
  brindle::InclusionProof proof{anchor.leaf_index, anchor.tree_size, {}};
  proof.audit_path.reserve(anchor.audit_path.size());
  for (const auto& node : anchor.audit_path) proof.audit_path.push_back(brindle::encode_hex(node));
  // The leaf is hashed exactly as received, never re-serialised.
  const brindle::Entry entry{std::string(kAccountKeyTree), anchor.leaf};
  if (!brindle::verify_inclusion(entry, proof, head)) return AnchorVerdict::NotIncluded;
  return AnchorVerdict::Valid;
}

}  // namespace venlox::relay
