#pragma once
// How this device judges a stored App approval before it trusts it: the refusals with their
// codes and texts, the checks that need nothing but the stored record (decoding, the bot,
// group and sequence number, the manifest's hash and rules, the grants), the approver's leaf,
// signature scheme, signature and role, and the views made of a verified approval and of the
// build a bot host reports.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grovekit/group.hpp"
#include "venlox/app_manifest/approval.hpp"
#include "venlox/app_manifest/changes.hpp"
#include "venlox/app_manifest/manifest.hpp"
#include "venlox/core/ds/bot_app_records.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::bots {

namespace manifest = app_manifest;

// The refusals in their fixed order; the bot hosts report theirs in the same words, so the
// ones this device never gives (not_approved and from rolled_back on) are named too.
enum class ApprovalRefusalKind : std::uint8_t {
  not_approved,
  malformed,
  wrong_kind,
  wrong_installation,
  approver_not_in_group,
  uncertified_approver,
  bad_signature,
  transparency_alarm,
  not_admin,
  manifest_mismatch,
  widened_grants,
  rolled_back,
  hash_mismatch,
  developer_key_mismatch,
  bad_build_signature,
  build_widens,
  artifact_rolled_back,
};

struct ApprovalCheckError {
  ApprovalRefusalKind kind = ApprovalRefusalKind::not_approved;
  std::string detail;  // the text a refusal carries; the first App hash of hash_mismatch
  std::string other;   // the approved App hash of hash_mismatch
  std::int64_t served_seq = 0;
  std::int64_t accepted_seq = 0;
  friend bool operator==(const ApprovalCheckError&, const ApprovalCheckError&) = default;
};

std::string_view approval_refusal_code(const ApprovalCheckError& error);
std::string approval_check_error_text(const ApprovalCheckError& error);

// What passed every check: the manifest text as stored, the manifest read from it and the
// approval.
struct VerifiedApp {
  std::string manifest_text;
  manifest::Manifest manifest;
  manifest::Approval approval;
};

// The transparency log's word on the approver's account key: published (0), nothing to compare
// yet (1), the log disagrees (2), cannot be evaluated (3).
enum class AuditVerdict : std::uint8_t { published, nothing_to_compare, disagrees, cannot_evaluate };

inline constexpr std::uint16_t kMlDsa44Scheme = 0x0904;

std::expected<manifest::DecodedApproval, ApprovalCheckError> decode_stored_approval(core::StoredApprovalKind kind,
                                                                                   std::string_view record);
// Version, installation (bot, group and sequence number), manifest hash, manifest rules and
// grants, in that order; the manifest read from the text.
std::expected<manifest::Manifest, ApprovalCheckError> check_approval_against_manifest(
    const manifest::Approval& approval, std::int64_t expected_seq, std::string_view bot_user_id,
    std::string_view group_id, std::string_view manifest_text);
std::string_view approval_label_of(core::StoredApprovalKind kind);

// The first leaf, in position order, whose credential is exactly "<user>:<device>".
std::optional<grovekit::Member> find_approver_leaf(std::span<const grovekit::Member> leaves,
                                                   std::string_view approver_user_id,
                                                   std::string_view approver_device_id);
// ML-DSA-44 under the empty context over label, zero byte, payload as received.
bool verify_approval_signature(std::string_view label, std::span<const std::uint8_t> public_key,
                               std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature);
// "ED25519", "MLDSA65", ...; the number in hexadecimal for a scheme without a name.
std::string signature_scheme_name(std::uint16_t scheme);
std::optional<ApprovalCheckError> check_group_signature_scheme(std::uint16_t scheme);
std::optional<ApprovalCheckError> check_audit_verdict(AuditVerdict verdict);
// The approver must be on the group's roster with the role "admin", exactly.
std::optional<ApprovalCheckError> check_approver_admin(const core::DirectoryGroupResponse& roster,
                                                       std::string_view approver_user_id);

// ---- the views of an approved App and of a build waiting for approval ----

struct ApprovedApp {
  std::int64_t seq = 0;
  bool development = false;
  std::optional<std::string> app_hash;
  std::optional<std::string> developer_key;
  std::string manifest_hash;
  manifest::Manifest manifest;
  manifest::AdminGrants grants;
  std::optional<std::string> source;
  bool auto_update = false;
  std::string approver_user_id;
  std::int64_t issued_at = 0;
  bool cannot_send_outside = false;
  friend bool operator==(const ApprovedApp&, const ApprovedApp&) = default;
};

struct PendingApp {
  std::string app_hash;
  std::string manifest_hash;
  manifest::Manifest manifest;
  std::vector<manifest::ManifestChange> changes;
  bool widens = false;
  manifest::AdminGrants suggested_grants;
  std::optional<std::string> source;
  std::optional<std::string> developer_key;
  friend bool operator==(const PendingApp&, const PendingApp&) = default;
};

ApprovedApp app_view_from(const VerifiedApp& verified);
// The reported build when it waits for an admin: none when the report names no build or one
// whose manifest fails, when the host runs the approved build, or when it runs another one.
std::optional<PendingApp> pending_update_for(const VerifiedApp* verified, const core::BotAppReportWire& report,
                                             std::span<const manifest::ChannelGrant> text_channels);

// "<code>: <sentence>" as an Other error: the refusals the pages recognise by their code.
core::CoreError bot_error(std::string_view code, std::string_view sentence);
// "app_approval_changed: the App changed since this page loaded; look again"
core::CoreError app_approval_changed_error();
// "app_approval_stale: another admin approved this bot just now; look again"
core::CoreError app_approval_stale_error();

}  // namespace venlox::engine::bots
