#include "venlox/engine/transparency/verdicts.hpp"

#include <fmt/format.h>

namespace venlox::engine::transparency {

std::string_view status_text(AuditStatus status) {
  switch (status) {
    case AuditStatus::Ok: return "ok";
    case AuditStatus::Pending: return "pending";
    case AuditStatus::Alarm: return "alarm";
    case AuditStatus::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string_view status_text(BuildStatus status) {
  switch (status) {
    case BuildStatus::Verified: return "verified";
    case BuildStatus::Pending: return "pending";
    case BuildStatus::Mismatch: return "mismatch";
    case BuildStatus::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string_view reason_kind_text(ReasonKind kind) {
  switch (kind) {
    case ReasonKind::LogKeyUntrusted: return "log_key_untrusted";
    case ReasonKind::LogKeySetUnattributed: return "log_key_set_unattributed";
    case ReasonKind::HistoryInvalid: return "history_invalid";
    case ReasonKind::ReleaseLogInvalid: return "release_log_invalid";
    case ReasonKind::SelfDifferentKey: return "self_different_key";
    case ReasonKind::SelfNewerKey: return "self_newer_key";
    case ReasonKind::PeerKeyAbsent: return "peer_key_absent";
    case ReasonKind::BuildNotAttested: return "build_not_attested";
    case ReasonKind::LogKeyUnpinned: return "log_key_unpinned";
    case ReasonKind::LogUnreachable: return "log_unreachable";
    case ReasonKind::BuildUnreadable: return "build_unreadable";
    case ReasonKind::BuildNoFingerprint: return "build_no_fingerprint";
    case ReasonKind::BuildEmbedded: return "build_embedded";
  }
  return "log_unreachable";
}

nlohmann::ordered_json to_json(const AuditReason& reason) {
  nlohmann::ordered_json out{{"kind", reason_kind_text(reason.kind)}};
  switch (reason.kind) {
    case ReasonKind::SelfDifferentKey: out["version"] = reason.version; break;
    case ReasonKind::SelfNewerKey:
      out["published"] = reason.published;
      out["local"] = reason.local;
      break;
    case ReasonKind::BuildNotAttested:
    case ReasonKind::BuildNoFingerprint: out["release"] = reason.release; break;
    default: break;
  }
  return out;
}

nlohmann::ordered_json verdict_head(std::string_view status, const std::string& detail,
                                    const std::optional<AuditReason>& reason) {
  nlohmann::ordered_json out{{"status", status}, {"detail", detail}};
  if (reason) out["reason"] = to_json(*reason);
  return out;
}

std::string unattributed_detail(std::string_view key_set_reason) {
  return fmt::format(
      "the transparency log serves a key set this build cannot attribute to its pinned root ({}) \u2014 refusing to "
      "trust the log until that is explained",
      key_set_reason);
}

}  // namespace venlox::engine::transparency
