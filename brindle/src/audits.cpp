/*
 * Decides whether leaves of the account-key and binaries trees may join their log, and reports how
 * one release stands in a bundle. Each validator weighs a candidate against the earlier entries of
 * its tenant and refuses it with a tenant-invariant error. verify_release takes the head from
 * verify_bundle_head, tests each leaf of the release against it, then replays the binaries entries
 * through an EntryLog that runs binaries_validator. The validators judge by position, so entries
 * must reach them in log order.
 */
#include "brindle/audits.hpp"

#include <fmt/format.h>

#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"

namespace brindle {
namespace {

std::unexpected<LogError> refuse(std::string_view tenant, std::string message) {
  return std::unexpected(LogError::tenant_invariant(std::string(tenant), std::move(message)));
}

// The number in each pair is the position in the whole entry list, other tenants included, because
// check_inclusion takes that index. With tenants a, b, b and a search for b, the pairs carry 1 and
// 2. A leaf that cannot be read is left out without an error; in verify_release the replay still
// reports it.
template <class Record, class Select>
std::vector<std::pair<std::uint64_t, Record>> select_records(const std::vector<Entry>& entries,
                                                             std::string_view tenant, Select select) {
  std::vector<std::pair<std::uint64_t, Record>> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].tenant != tenant) continue;
    std::expected<Record, std::string> record;
    // Any Record but AccountKeyLeaf goes to the binary reader, so a third record type needs its
    // own branch.
    if constexpr (std::is_same_v<Record, AccountKeyLeaf>) record = read_account_key_leaf(entries[i].data);
    else record = read_binary_record(entries[i].data);
    if (record && select(*record)) out.emplace_back(i, std::move(*record));
  }
  return out;
}

constexpr std::string_view kAny = "any";
constexpr std::string_view kSbomEnding = ".cdx.json";

// Returns the first rule that an SBOM leaf breaks, worded to complete the caller's "sbom leaf for
// v1 ...", or nothing when it keeps them all.
std::optional<std::string> sbom_problem(const BinaryRecord& record) {
  if (record.layer != Layer::Payload) return fmt::format("is layer {}, not payload", layer_display_name(record.layer));
  if (record.artifact_sha256 != record.payload_sha256) return std::string("has artifact_sha256 != payload_sha256");
  if (record.platform != kAny || record.arch != kAny) {
    return fmt::format("names platform/arch {}/{}, not {}/{}", record.platform, record.arch, kAny, kAny);
  }
  if (!record.artifact_name.ends_with(kSbomEnding)) {
    return fmt::format("artifact `{}` does not end in {}", record.artifact_name, kSbomEnding);
  }
  return std::nullopt;
}

// The strings are the names on the wire: a member can be renamed freely, but a changed string
// changes the document.
constexpr venlox::api::WireField<ReleaseArtifact> kReleaseArtifactFields[] = {
    venlox::api::field<&ReleaseArtifact::platform>("platform"),
    venlox::api::field<&ReleaseArtifact::arch>("arch"),
    venlox::api::field<&ReleaseArtifact::bundle>("bundle"),
    venlox::api::field<&ReleaseArtifact::layer>("layer"),
    venlox::api::field<&ReleaseArtifact::artifact_name>("artifact_name"),
    venlox::api::field<&ReleaseArtifact::payload_sha256>("payload_sha256"),
    venlox::api::field<&ReleaseArtifact::artifact_sha256>("artifact_sha256"),
    venlox::api::field<&ReleaseArtifact::provenance_uri>("provenance_uri"),
    venlox::api::field<&ReleaseArtifact::toolchain>("toolchain"),
    venlox::api::field<&ReleaseArtifact::included>("included"),
};
constexpr venlox::api::WireRecord<ReleaseArtifact> kReleaseArtifact{"struct ReleaseArtifact", kReleaseArtifactFields,
                                                                    venlox::api::WireForms::object};

constexpr venlox::api::WireField<ReleaseReport> kReleaseReportFields[] = {
    venlox::api::field<&ReleaseReport::release_tag>("release_tag"),
    venlox::api::field<&ReleaseReport::found>("found"),
    venlox::api::field<&ReleaseReport::sth_tree_size>("sth_tree_size"),
    venlox::api::field<&ReleaseReport::root_hex>("root_hex"),
    venlox::api::field<&ReleaseReport::artifacts>("artifacts"),
    venlox::api::field<&ReleaseReport::chain_valid>("chain_valid"),
    venlox::api::field<&ReleaseReport::violations>("violations"),
};
constexpr venlox::api::WireRecord<ReleaseReport> kReleaseReport{"struct ReleaseReport", kReleaseReportFields,
                                                                venlox::api::WireForms::object};

}  // namespace

const venlox::api::WireRecord<ReleaseArtifact>& wire_record(std::type_identity<ReleaseArtifact>) {
  return kReleaseArtifact;
}
const venlox::api::WireRecord<ReleaseReport>& wire_record(std::type_identity<ReleaseReport>) { return kReleaseReport; }

// Keeps each user's identity_version strictly rising in log order. After versions 1 and 3, a
// candidate 4 or 7 passes, 3 is a duplicate and 2 is a regression; gaps are allowed. Other users'
// leaves have no bearing, and seq serves only the messages.
std::expected<void, LogError> account_key_validator(const std::vector<const Entry*>& earlier, const Entry& candidate) {
  auto leaf = read_account_key_leaf(candidate.data);
  if (!leaf) return refuse(kAccountKeyTenant, fmt::format("malformed account-key leaf: {}", leaf.error()));
  for (const Entry* entry : earlier) {
    auto before = read_account_key_leaf(entry->data);
    // EntryLog stores only what its validator accepted, so this matters for entries appended
    // before the validator was registered and for direct callers.
    if (!before) return refuse(kAccountKeyTenant, fmt::format("malformed account-key leaf: {}", before.error()));
    if (before->user_id != leaf->user_id) continue;
    if (before->identity_version == leaf->identity_version) {
      return refuse(kAccountKeyTenant,
                    fmt::format("duplicate identity_version for user `{}`: version {} at seq {} conflicts with seq {}",
                                leaf->user_id, leaf->identity_version, leaf->seq, before->seq));
    }
    if (before->identity_version > leaf->identity_version) {
      return refuse(kAccountKeyTenant,
                    fmt::format("identity_version regression for user `{}`: seq {} is version {} but seq {} already "
                                "reached version {}",
                                leaf->user_id, leaf->seq, leaf->identity_version, before->seq,
                                before->identity_version));
    }
  }
  return {};
}

// Checks the candidate's own form first, then gathers three facts in one pass over the earlier
// leaves: a conflicting digest, whether the tag or payload was seen, and the latest tag.
std::expected<void, LogError> binaries_validator(const std::vector<const Entry*>& earlier, const Entry& candidate) {
  auto record = read_binary_record(candidate.data);
  if (!record) return refuse(kBinariesTenant, fmt::format("malformed binary leaf: {}", record.error()));
  if (record->bundle == "sbom") {
    if (auto problem = sbom_problem(*record)) {
      return refuse(kBinariesTenant, fmt::format("{} leaf for {} {}", "sbom", record->release_tag, *problem));
    }
  }
  bool tag_seen = false;
  bool payload_seen = false;
  std::string current_tag;
  for (const Entry* entry : earlier) {
    auto before = read_binary_record(entry->data);
    if (!before) return refuse(kBinariesTenant, fmt::format("malformed binary leaf: {}", before.error()));
    // Tag, platform, arch, bundle and layer together name one slot, which may hold only one
    // artifact digest. Repeating a slot with the same digest is no fork and passes here.
    if (before->release_tag == record->release_tag && before->platform == record->platform &&
        before->arch == record->arch && before->bundle == record->bundle && before->layer == record->layer &&
        before->artifact_sha256 != record->artifact_sha256) {
      return refuse(kBinariesTenant, fmt::format("fork for {}/{}/{}/{} ({}): artifact_sha256 {} conflicts with earlier {}",
                                                 record->release_tag, record->platform, record->arch, record->bundle,
                                                 layer_display_name(record->layer), record->artifact_sha256,
                                                 before->artifact_sha256));
    }
    tag_seen = tag_seen || before->release_tag == record->release_tag;
    payload_seen = payload_seen || (before->layer == Layer::Payload && before->payload_sha256 == record->payload_sha256);
    // Overwritten on each pass, so it ends as the tag of the last earlier leaf.
    current_tag = before->release_tag;
  }
  // A release's leaves must stand together. After v1, v2 another v2 passes and a new v3 passes,
  // but v1 is refused because v2 has begun. Tags are compared only for equality, never ranked as
  // versions.
  if (tag_seen && current_tag != record->release_tag) {
    return refuse(kBinariesTenant, fmt::format("release_tag `{}` reappears out of publish order (current tag is `{}`)",
                                               record->release_tag, current_tag));
  }
  // The payload leaf has to come before the artifacts that wrap it; the match is on
  // payload_sha256, not on the tag.
  if (record->layer != Layer::Payload && !payload_seen) {
    return refuse(kBinariesTenant, fmt::format("{} artifact `{}` ({}) has no matching payload leaf with payload_sha256 {}",
                                               layer_display_name(record->layer), record->artifact_name,
                                               record->release_tag, record->payload_sha256));
  }
  return {};
}

std::vector<std::pair<std::uint64_t, AccountKeyLeaf>> user_leaves(const std::vector<Entry>& entries,
                                                                  std::string_view user_id) {
  return select_records<AccountKeyLeaf>(entries, kAccountKeyTenant,
                                        [&](const AccountKeyLeaf& leaf) { return leaf.user_id == user_id; });
}

std::vector<std::pair<std::uint64_t, BinaryRecord>> release_records(const std::vector<Entry>& entries,
                                                                    std::string_view release_tag) {
  return select_records<BinaryRecord>(entries, kBinariesTenant,
                                      [&](const BinaryRecord& record) { return record.release_tag == release_tag; });
}

// Collects every violation rather than stopping at the first, so the artifacts are listed even
// under a bad signature. An unknown tag gives found = false yet can leave chain_valid true, so
// callers need both.
ReleaseReport verify_release(const LogBundle& bundle, std::string_view release_tag, std::uint64_t now_ms) {
  ReleaseReport report;
  report.release_tag = std::string(release_tag);
  const VerifiedHead head = verify_bundle_head(bundle, now_ms, kBinariesLabel);
  if (!head.signature_valid) {
    report.violations.emplace_back("binaries STH signature is invalid — published head is not trustworthy");
  }
  bool all_included = true;
  for (auto& [index, record] : release_records(bundle.entries, release_tag)) {
    const bool included = head.check_inclusion(bundle.entries, index);
    if (!included) {
      all_included = false;
      report.violations.push_back(fmt::format("artifact `{}` ({}) is not provably included in the signed binaries tree",
                                              record.artifact_name, layer_display_name(record.layer)));
    }
    report.artifacts.push_back({.platform = record.platform,
                                .arch = record.arch,
                                .bundle = record.bundle,
                                .layer = record.layer,
                                .artifact_name = record.artifact_name,
                                .payload_sha256 = record.payload_sha256,
                                .artifact_sha256 = record.artifact_sha256,
                                .provenance_uri = record.provenance_uri,
                                .toolchain = record.toolchain,
                                .included = included});
  }
  report.found = !report.artifacts.empty();
  EntryLog log;
  log.register_validator(std::string(kBinariesTenant), binaries_validator);
  bool refused = false;
  // Replays all binaries entries, not just this release's, since forks and tag order show only
  // across the whole tree. A refused entry is not stored, so a refused payload can make its later
  // wrappers fail too.
  for (const auto& entry : bundle.entries) {
    if (entry.tenant != kBinariesTenant) continue;
    if (auto appended = log.append(entry); !appended) {
      refused = true;
      report.violations.push_back(appended.error().text());
    }
  }
  report.root_hex = head.root_hex;
  report.sth_tree_size = head.tree_size;
  report.chain_valid = head.signature_valid && all_included && !refused;
  return report;
}

}  // namespace brindle
