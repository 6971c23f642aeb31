#pragma once
// The delivery service's records of a group's Apps: the read of each bot's latest stored
// approval with the bot host's latest report, an admin's approval sent for storage with its
// answer, and a host's report of the build it has.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::core {

inline constexpr std::string_view kReadBotAppsPath = "/v1/read/bot-apps";
inline constexpr std::string_view kBotAppApprovePath = "/v1/bots/app/approve";
inline constexpr std::string_view kBotAppReportPath = "/v1/bots/app/report";

// The kind a signed approval is stored as.
enum class StoredApprovalKind : std::uint8_t { production, development };
// What the bot host says of the build it has.
enum class AppReportState : std::uint8_t { running, awaiting_approval, refused };

std::span<const std::string_view> wire_kind_names(std::type_identity<StoredApprovalKind>);
std::span<const std::string_view> wire_kind_names(std::type_identity<AppReportState>);
std::string_view kind_name(StoredApprovalKind kind);
std::string_view kind_name(AppReportState state);

// {"group_id", "bot_user_id" (null: every bot of the group), "user_id"}.
struct BotAppsReadRequest {
  std::string group_id;
  std::optional<std::string> bot_user_id;
  std::optional<std::string> user_id;
};

struct AppApprovalWire {
  std::int64_t seq = 0;
  StoredApprovalKind kind = StoredApprovalKind::production;
  std::string record;    // the signed approval's text form
  std::string manifest;  // the manifest text it was made for, as sent
  std::string approver_user_id;
  std::string created_at;
  friend bool operator==(const AppApprovalWire&, const AppApprovalWire&) = default;
};

struct BotAppReportWire {
  AppReportState state = AppReportState::running;
  std::string reason;
  std::string detail;
  std::string device_id;
  std::string updated_at;
  std::optional<std::string> app_hash;
  std::optional<std::string> manifest;
  std::optional<std::string> developer_key;
  std::optional<std::string> source;
  friend bool operator==(const BotAppReportWire&, const BotAppReportWire&) = default;
};

struct BotAppWire {
  std::string bot_user_id;
  std::optional<AppApprovalWire> approval;
  std::optional<BotAppReportWire> report;
  friend bool operator==(const BotAppWire&, const BotAppWire&) = default;
};

struct BotAppsReadResponse {
  std::vector<BotAppWire> apps;
  friend bool operator==(const BotAppsReadResponse&, const BotAppsReadResponse&) = default;
};

// The body of an approval sent for storage; `kind` follows the signed record's kind.
struct ApproveBotAppRequest {
  std::string bot_user_id;
  std::int64_t seq = 0;
  StoredApprovalKind kind = StoredApprovalKind::production;
  std::string record;
  std::string manifest;
  std::optional<std::string> user_id;
};

// "approved", or "stale" with the newest sequence number the service holds.
struct ApproveBotAppResponse {
  bool approved = false;
  std::uint64_t latest = 0;  // stale only
  friend bool operator==(const ApproveBotAppResponse&, const ApproveBotAppResponse&) = default;
};

// A bot host's report of the build it has, signed by one of the bot's host devices.
struct BotAppReportRequest {
  std::string bot_user_id;
  AppReportState state = AppReportState::running;
  std::string reason;
  std::string detail;
  std::optional<std::string> app_hash;
  std::optional<std::string> manifest;
  std::optional<std::string> developer_key;
  std::optional<std::string> source;
  std::optional<std::string> user_id;
};

const api::WireRecord<BotAppsReadRequest>& wire_record(std::type_identity<BotAppsReadRequest>);
const api::WireRecord<AppApprovalWire>& wire_record(std::type_identity<AppApprovalWire>);
const api::WireRecord<BotAppReportWire>& wire_record(std::type_identity<BotAppReportWire>);
const api::WireRecord<BotAppWire>& wire_record(std::type_identity<BotAppWire>);
const api::WireRecord<BotAppsReadResponse>& wire_record(std::type_identity<BotAppsReadResponse>);
const api::WireRecord<ApproveBotAppRequest>& wire_record(std::type_identity<ApproveBotAppRequest>);
const api::WireRecord<BotAppReportRequest>& wire_record(std::type_identity<BotAppReportRequest>);

// The whole read's answer, or the reader's message.
std::expected<BotAppsReadResponse, api::JsonError> read_bot_apps_response(std::string_view body);
// Compact JSON, keys in order, null for what is absent.
std::string write_approve_bot_app_request(const ApproveBotAppRequest& request);
// Tagged by "outcome"; other keys are skipped; "stale" needs an unsigned whole `latest`.
std::expected<ApproveBotAppResponse, api::JsonError> read_approve_bot_app_response(std::string_view body);
// The answer's JSON as the service writes it.
api::ordered_json approve_bot_app_response_json(const ApproveBotAppResponse& response);

}  // namespace venlox::core
