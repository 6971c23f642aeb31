/*
 * Gives the audit and build verdicts their written form. The name tables serve both the wire
 * format and the status texts, so the two cannot drift apart. An AuditReason is written as one
 * object whose kind decides which further fields appear.
 */
#include "venlox/engine/transparency/verdicts.hpp"

#include <fmt/format.h>

#include "venlox/api/wire_field_when.hpp"

namespace venlox::engine::transparency {

namespace {

// The written names, in the order of each enumeration.
constexpr std::string_view kAuditStatusNames[] = {"ok", "pending", "alarm", "unavailable"};
constexpr std::string_view kBuildStatusNames[] = {"verified", "pending", "mismatch", "unavailable"};
// Looked up by numeric value, so a kind added to the enumeration needs its name at the same
// position, or the names after it shift.
constexpr std::string_view kReasonKindNames[] = {
    "log_key_untrusted", "log_key_set_unattributed", "history_invalid", "release_log_invalid", "self_different_key",
    "self_newer_key",    "peer_key_absent",          "build_not_attested", "log_key_unpinned", "log_unreachable",
    "build_unreadable",  "build_no_fingerprint",     "build_embedded"};

// These predicates decide which fields belong to a kind. SelfNewerKey is written with published
// and local, BuildNotAttested with release, and LogUnreachable with its kind alone.
bool names_version(const AuditReason& reason) { return reason.kind == ReasonKind::SelfDifferentKey; }
bool names_key_versions(const AuditReason& reason) { return reason.kind == ReasonKind::SelfNewerKey; }
bool names_release(const AuditReason& reason) {
  return reason.kind == ReasonKind::BuildNotAttested || reason.kind == ReasonKind::BuildNoFingerprint;
}

constexpr api::WireField<AuditReason> kAuditReasonFields[] = {
    api::field<&AuditReason::kind>("kind"),
    api::field_written_when<&AuditReason::version, &names_version>("version"),
    api::field_written_when<&AuditReason::published, &names_key_versions>("published"),
    api::field_written_when<&AuditReason::local, &names_key_versions>("local"),
    api::field_written_when<&AuditReason::release, &names_release>("release")};
constexpr api::WireRecord<AuditReason> kAuditReason{"internally tagged enum AuditReason", kAuditReasonFields,
                                                    api::WireForms::object};

// The array size is deduced from the table, so the bound follows it. With four names, value 3
// gives the last one and value 4 gives the fallback instead of reading past the end.
template <class E, std::size_t N>
std::string_view name_of(E value, const std::string_view (&names)[N], std::string_view otherwise) {
  const auto at = static_cast<std::size_t>(value);
  return at < N ? names[at] : otherwise;
}

}  // namespace

// Overloads on the enumeration type hand the wire code the matching table without needing a value.
std::span<const std::string_view> wire_kind_names(std::type_identity<AuditStatus>) { return kAuditStatusNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<BuildStatus>) { return kBuildStatusNames; }
std::span<const std::string_view> wire_kind_names(std::type_identity<ReasonKind>) { return kReasonKindNames; }
const api::WireRecord<AuditReason>& wire_record(std::type_identity<AuditReason>) { return kAuditReason; }

std::string_view status_text(AuditStatus status) { return name_of(status, kAuditStatusNames, "unavailable"); }

std::string_view status_text(BuildStatus status) { return name_of(status, kBuildStatusNames, "unavailable"); }

// A kind without a name reads as an unreachable log, in the way an unnamed status reads as
// unavailable.
std::string_view reason_kind_text(ReasonKind kind) { return name_of(kind, kReasonKindNames, "log_unreachable"); }

nlohmann::ordered_json to_json(const AuditReason& reason) { return api::to_wire_json(reason); }

// Puts the technical reason from key_set_outcome in brackets inside a sentence meant for the user.
std::string unattributed_detail(std::string_view key_set_reason) {
  return fmt::format(
      "the transparency log serves a key set this build cannot attribute to its pinned root ({}) \u2014 refusing to "
      "trust the log until that is explained",
      key_set_reason);
}

}  // namespace venlox::engine::transparency
