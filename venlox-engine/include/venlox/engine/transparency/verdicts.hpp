#pragma once
// The words every log check answers in: the audit and build statuses and the optional cause a
// status comes with (tagged by "kind" in its written form), declared for the answer records
// that hold them; every answer record starts with "status", "detail" and, when there is one,
// "reason".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"

namespace venlox::engine::transparency {

enum class AuditStatus : std::uint8_t { Ok, Pending, Alarm, Unavailable };
enum class BuildStatus : std::uint8_t { Verified, Pending, Mismatch, Unavailable };

enum class ReasonKind : std::uint8_t {
  LogKeyUntrusted,
  LogKeySetUnattributed,
  HistoryInvalid,
  ReleaseLogInvalid,
  SelfDifferentKey,   // version
  SelfNewerKey,       // published, local
  PeerKeyAbsent,
  BuildNotAttested,   // release
  LogKeyUnpinned,
  LogUnreachable,
  BuildUnreadable,
  BuildNoFingerprint, // release
  BuildEmbedded,
};

// Only the members of its kind are written.
struct AuditReason {
  ReasonKind kind = ReasonKind::LogUnreachable;
  std::int64_t version = 0;
  std::int64_t published = 0;
  std::int64_t local = 0;
  std::string release;
  friend bool operator==(const AuditReason&, const AuditReason&) = default;
};

inline AuditReason reason(ReasonKind kind) { return AuditReason{.kind = kind}; }
inline AuditReason release_reason(ReasonKind kind, std::string release) {
  return AuditReason{.kind = kind, .release = std::move(release)};
}

std::string_view status_text(AuditStatus status);
std::string_view status_text(BuildStatus status);
std::string_view reason_kind_text(ReasonKind kind);

std::span<const std::string_view> wire_kind_names(std::type_identity<AuditStatus>);
std::span<const std::string_view> wire_kind_names(std::type_identity<BuildStatus>);
std::span<const std::string_view> wire_kind_names(std::type_identity<ReasonKind>);
const api::WireRecord<AuditReason>& wire_record(std::type_identity<AuditReason>);

nlohmann::ordered_json to_json(const AuditReason& reason);

// The texts two checks share.
inline constexpr std::string_view kUnpinnedDetail =
    "this build pins no transparency-log key, so the published tree cannot be checked against anything \u2014 "
    "treating it as unverified rather than trusted";
std::string unattributed_detail(std::string_view key_set_reason);

}  // namespace venlox::engine::transparency
