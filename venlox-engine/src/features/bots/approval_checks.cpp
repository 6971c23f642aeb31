/*
 * Checks the approvals that admins sign for bot apps and describes the result. The checks are
 * separate steps that a caller combines: decoding a stored record, comparing it with the served
 * manifest, finding the approver's leaf in the group, verifying the signature, and testing the
 * audit verdict and admin role. Each refusal is an ApprovalCheckError whose kind selects both a
 * stable code and a readable sentence. The later functions turn a verified app into a view and
 * work out whether a host's report calls for a new approval.
 */
#include "venlox/engine/bots/approval_checks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::bots {

namespace {

using Refusal = ApprovalRefusalKind;

// Indexed by the numeric value of ApprovalRefusalKind, so the order here must follow the
// enumerators. A new kind needs its code at the matching position and a larger array size.
constexpr std::array<std::string_view, 17> kApprovalRefusalCodes = {
    "not_approved",   "malformed",         "wrong_kind",        "wrong_installation",    "approver_not_in_group",
    "uncertified_approver", "bad_signature", "transparency_alarm", "not_admin",        "manifest_mismatch",
    "widened_grants", "rolled_back",       "hash_mismatch",     "developer_key_mismatch", "bad_build_signature",
    "build_widens",   "artifact_rolled_back"};

// Fills only kind and detail. The sentences for rolled_back and hash_mismatch also read
// served_seq, accepted_seq or other, which a caller raising those kinds has to set itself.
ApprovalCheckError refused_with(Refusal kind, std::string detail = {}) {
  return ApprovalCheckError{.kind = kind, .detail = std::move(detail)};
}

// Any stored kind other than development counts as production.
manifest::ApprovalKind signed_kind_of(core::StoredApprovalKind kind) {
  return kind == core::StoredApprovalKind::development ? manifest::ApprovalKind::development
                                                       : manifest::ApprovalKind::production;
}

}  // namespace

// There is no bounds check, so the kind must be one of the enumerators covered by the table.
std::string_view approval_refusal_code(const ApprovalCheckError& error) {
  return kApprovalRefusalCodes[static_cast<std::size_t>(error.kind)];
}

std::string approval_check_error_text(const ApprovalCheckError& error) {
  // There is no default case, which lets a compiler warn about a kind without a sentence; the
  // empty return below the switch covers values outside the enumeration.
  switch (error.kind) {
    case Refusal::not_approved: return "no admin has approved an App for this installation yet";
    case Refusal::malformed: return fmt::format("malformed approval: {}", error.detail);
    case Refusal::wrong_kind: return "the approval is not of the kind it is stored as";
    case Refusal::wrong_installation: return "the approval is for another installation";
    case Refusal::approver_not_in_group: return "the approving device is not in this host's view of the group";
    case Refusal::uncertified_approver: return fmt::format("the approving device is not certified: {}", error.detail);
    case Refusal::bad_signature: return "the approval's signature does not verify";
    case Refusal::transparency_alarm: return "the transparency log disagrees with the approver's account key";
    case Refusal::not_admin: return fmt::format("the approver is not a current admin of the group ({})", error.detail);
    case Refusal::manifest_mismatch: return "the manifest served with the approval is not the approved one";
    case Refusal::widened_grants:
      return fmt::format("the approval grants more than the manifest asks for: {}", error.detail);
    case Refusal::rolled_back:
      return fmt::format("the server served approval {}, older than approval {} this host already accepted",
                         error.served_seq, error.accepted_seq);
    case Refusal::hash_mismatch:
      return fmt::format("this artifact's App hash {} is not the approved {}", error.detail, error.other);
    case Refusal::developer_key_mismatch: return "this build is not signed by the approved developer key";
    case Refusal::bad_build_signature: return "this build's developer signature does not verify";
    case Refusal::build_widens:
      return fmt::format("this build's manifest asks for more than was approved: {}", error.detail);
    case Refusal::artifact_rolled_back:
      return "this artifact is older than one this host already ran under the same approval";
  }
  return {};
}

// The record is decoded as the kind it is stored under. A decode failure that has no text of its
// own is the signal for wrong_kind; the others become malformed with their text as detail.
std::expected<manifest::DecodedApproval, ApprovalCheckError> decode_stored_approval(core::StoredApprovalKind kind,
                                                                                   std::string_view record) {
  auto decoded = manifest::decode_signed_approval(signed_kind_of(kind), record);
  if (decoded) return std::move(*decoded);
  const auto text = manifest::approval_decode_failure_text(decoded.error());
  if (!text) return std::unexpected(refused_with(Refusal::wrong_kind));
  return std::unexpected(refused_with(Refusal::malformed, std::string(*text)));
}

// Ties the approval to one installation, group and sequence number, then to the exact manifest
// text, and returns the parsed manifest. The signature is not looked at here;
// verify_approval_signature does that.
std::expected<manifest::Manifest, ApprovalCheckError> check_approval_against_manifest(
    const manifest::Approval& approval, std::int64_t expected_seq, std::string_view bot_user_id,
    std::string_view group_id, std::string_view manifest_text) {
  const manifest::ApprovalCommon common = manifest::approval_common_fields(approval);
  if (common.v != 1) return std::unexpected(refused_with(Refusal::malformed, fmt::format("unsupported version {}", common.v)));
  // The installation id and the bot user id must both equal the bot's id. An approval with seq 3
  // where 4 is expected is refused here as wrong_installation, not as rolled_back.
  if (common.installation_id != bot_user_id || common.bot_user_id != bot_user_id || common.group_id != group_id ||
      common.seq != expected_seq) {
    return std::unexpected(refused_with(Refusal::wrong_installation));
  }
  const auto digest = manifest::compute_manifest_hash(manifest_text);
  if (!digest) return std::unexpected(refused_with(Refusal::malformed, digest.error().text()));
  // Compared as hex strings, so the approval must write its hash in the same form digest_hex
  // produces. Passing this proves the text is the approved one before its contents are used to
  // judge the grants.
  if (manifest::digest_hex(*digest) != common.manifest_hash) return std::unexpected(refused_with(Refusal::manifest_mismatch));
  auto parsed = manifest::parse_manifest(manifest_text);
  if (!parsed) return std::unexpected(refused_with(Refusal::malformed, parsed.error().text()));
  // Grants may ask for less than the manifest but not for more.
  if (auto within = manifest::check_grants_within_manifest(common.grants, *parsed); !within) {
    return std::unexpected(refused_with(Refusal::widened_grants, within.error().text()));
  }
  return std::move(*parsed);
}

// Uses the same kind mapping as decoding, so a record is decoded and its signature checked as one
// kind.
std::string_view approval_label_of(core::StoredApprovalKind kind) {
  return manifest::approval_label(signed_kind_of(kind));
}

// Both user and device must match, because a user may have several devices in the group. Leaves
// without a device id are passed over, and the match is returned as a copy.
std::optional<grovekit::Member> find_approver_leaf(std::span<const grovekit::Member> leaves,
                                                   std::string_view approver_user_id,
                                                   std::string_view approver_device_id) {
  for (const grovekit::Member& leaf : leaves) {
    const auto& identity = leaf.credential.serialized_credential_content;
    if (mls::credential_user_id(identity) != approver_user_id) continue;
    const auto device = mls::credential_device_id(identity);
    if (device && *device == approver_device_id) return leaf;
  }
  return std::nullopt;
}

// The signature covers a message built from label and payload, not the bare payload, so the label
// must be the one for the stored kind. Any verification failure comes back as false, without a
// reason.
bool verify_approval_signature(std::string_view label, std::span<const std::uint8_t> public_key,
                               std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature) {
  const crypto::Bytes message = manifest::approval_signed_message(label, payload);
  return crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, public_key, message, {}, signature).has_value();
}

// The numbers are TLS signature scheme code points. An unlisted one is shown as four hex digits,
// so 10 becomes "0x000a".
std::string signature_scheme_name(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0403: return "ECDSA_SECP256R1_SHA256";
    case 0x0503: return "ECDSA_SECP384R1_SHA384";
    case 0x0603: return "ECDSA_SECP521R1_SHA512";
    case 0x0807: return "ED25519";
    case 0x0808: return "ED448";
    case 0x0904: return "MLDSA44";
    case 0x0905: return "MLDSA65";
    case 0x0906: return "MLDSA87";
    default: return fmt::format("0x{:04x}", scheme);
  }
}

// As in the checks below, nullopt means passed. For 0x0807 the detail reads "the group signs with
// ED25519, not ML-DSA-44", the only scheme verify_approval_signature handles.
std::optional<ApprovalCheckError> check_group_signature_scheme(std::uint16_t scheme) {
  if (scheme == kMlDsa44Scheme) return std::nullopt;
  return refused_with(Refusal::uncertified_approver,
                 fmt::format("the group signs with {}, not ML-DSA-44", signature_scheme_name(scheme)));
}

std::optional<ApprovalCheckError> check_audit_verdict(AuditVerdict verdict) {
  // Only an outright disagreement refuses the approval; every other verdict lets it through.
  if (verdict == AuditVerdict::disagrees) return refused_with(Refusal::transparency_alarm);
  return std::nullopt;
}

std::optional<ApprovalCheckError> check_approver_admin(const core::DirectoryGroupResponse& roster,
                                                       std::string_view approver_user_id) {
  // Tested before the member list, so an unreadable roster is not reported as a missing member.
  if (!roster.authorized) return refused_with(Refusal::not_admin, "cannot read the group's roster");
  const auto member = std::ranges::find(roster.members, approver_user_id, &core::GroupMemberWire::user_id);
  if (member == roster.members.end()) return refused_with(Refusal::not_admin, "roster: not a member");
  // The role must be exactly "admin"; each of the three refusals has its own detail text.
  if (member->role != "admin") return refused_with(Refusal::not_admin, "roster: member, not admin");
  return std::nullopt;
}

// Flattens the two kinds of approval into one view. The sending flag comes from the effective
// scope, so it reflects the grants as well as the manifest.
ApprovedApp app_view_from(const VerifiedApp& verified) {
  const manifest::ApprovalCommon common = manifest::approval_common_fields(verified.approval);
  ApprovedApp out{.seq = common.seq,
                  .development = verified.approval.kind() == manifest::ApprovalKind::development,
                  .manifest_hash = common.manifest_hash,
                  .manifest = verified.manifest,
                  .grants = common.grants,
                  .approver_user_id = common.approver_user_id,
                  .issued_at = common.issued_at,
                  .cannot_send_outside = manifest::effective_app_scope(verified.manifest, common.grants).egress.empty()};
  // A production approval fills the hash, source and update setting, a development one only the
  // developer key. Fields of the other kind keep their defaults.
  if (const auto* production = std::get_if<manifest::AppApproval>(&verified.approval.record)) {
    out.app_hash = production->app_hash;
    out.source = production->source;
    out.auto_update = production->auto_update;
  } else {
    out.developer_key = std::get<manifest::DevApproval>(verified.approval.record).developer_key;
  }
  return out;
}

// Decides whether a host's report should be put before an admin, and returns nullopt when there is
// nothing to decide. A null verified means that no approval exists yet; only then are the text
// channels used.
std::optional<PendingApp> pending_update_for(const VerifiedApp* verified, const core::BotAppReportWire& report,
                                             std::span<const manifest::ChannelGrant> text_channels) {
  if (!report.app_hash || !report.manifest) return std::nullopt;
  auto reported = manifest::parse_manifest(*report.manifest);
  // A manifest that does not parse or hash cannot be offered for approval, so the report is
  // dropped without an error.
  if (!reported) return std::nullopt;
  const auto digest = manifest::compute_manifest_hash(*report.manifest);
  if (!digest) return std::nullopt;
  const bool running = report.state == core::AppReportState::running;
  std::vector<manifest::ManifestChange> changes;
  manifest::AdminGrants to_suggest;
  if (verified) {
    if (const auto* production = std::get_if<manifest::AppApproval>(&verified->approval.record)) {
      // A report matching the approval needs no decision. The same hash reported together with a
      // developer key does not match a production approval and goes on.
      if (*report.app_hash == production->app_hash && !report.developer_key) return std::nullopt;
    } else {
      const auto& development = std::get<manifest::DevApproval>(verified->approval.record);
      // A development approval is tied to the key, so builds with different hashes under that key
      // need no new decision.
      if (report.developer_key && *report.developer_key == development.developer_key) return std::nullopt;
    }
    // A host that reports its app as running is not waiting for approval.
    if (running) return std::nullopt;
    changes = manifest::diff_manifests(verified->manifest, *reported);
    // An update starts from the grants already approved, fitted to the new manifest, so the
    // admin's earlier choices carry over. A first approval starts from suggestions instead.
    to_suggest = manifest::narrow_grants_to_manifest(manifest::approval_common_fields(verified->approval).grants,
                                                     *reported);
  } else {
    if (running) return std::nullopt;
    to_suggest = manifest::suggest_grants_for_manifest(*reported, text_channels);
  }
  // Read before changes is moved into the result. Without an earlier approval the list is empty,
  // so widens is false.
  const bool widens = std::ranges::any_of(changes, &manifest::ManifestChange::widening);
  return PendingApp{.app_hash = *report.app_hash,
                    .manifest_hash = manifest::digest_hex(*digest),
                    .manifest = std::move(*reported),
                    .changes = std::move(changes),
                    .widens = widens,
                    .suggested_grants = manifest::normalize_grants(std::move(to_suggest)),
                    .source = report.source,
                    .developer_key = report.developer_key};
}

// Puts the code in front of the sentence, as in "app_approval_stale: another admin approved this
// bot just now; look again", so both travel in one message.
core::CoreError bot_error(std::string_view code, std::string_view sentence) {
  return core::CoreError::message(fmt::format("{}: {}", code, sentence));
}

core::CoreError app_approval_changed_error() {
  return bot_error("app_approval_changed", "the App changed since this page loaded; look again");
}

core::CoreError app_approval_stale_error() {
  return bot_error("app_approval_stale", "another admin approved this bot just now; look again");
}

}  // namespace venlox::engine::bots
