#pragma once
// A group's Apps as this device sees them: what the delivery service holds of each bot's App
// (the latest stored approval and the host's latest report), judged here before anything of
// it is trusted. One bot's App page (`get_app_view`), the group's verified Apps
// (`list_verified_apps`), and the verification both run (`verify_stored_approval`), which
// takes what it needs of the device through `ApprovalSources`.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/bots/approval_checks.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"

namespace venlox::engine::bots {

struct ApprovalRefusal {
  std::string code;
  std::string detail;
  friend bool operator==(const ApprovalRefusal&, const ApprovalRefusal&) = default;
};

struct AppReportView {
  core::AppReportState state = core::AppReportState::running;
  std::string reason;
  std::string detail;
  std::string updated_at;
  friend bool operator==(const AppReportView&, const AppReportView&) = default;
};

struct RunningApp {
  std::string app_hash;
  std::string version;
  bool auto_updated = false;
  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

struct BotAppView {
  std::string bot_user_id;
  std::string group_id;
  std::optional<ApprovedApp> approved;
  std::optional<ApprovalRefusal> approval_refusal;
  std::optional<AppReportView> report;
  std::optional<PendingApp> pending;
  std::optional<RunningApp> running;
  std::vector<manifest::ChannelGrant> channels;
  std::int64_t latest_seq = 0;
  friend bool operator==(const BotAppView&, const BotAppView&) = default;
};

// The view with what the approval compares it with: the verified approval and the report.
struct AppStateRead {
  BotAppView view;
  std::optional<VerifiedApp> verified;
  std::optional<core::BotAppReportWire> report;
};

struct GroupAppEntry {
  std::string bot_user_id;
  bool development = false;
  manifest::Manifest manifest;
  std::string manifest_json;
  manifest::AdminGrants grants;
  bool cannot_send_outside = false;
};

// The approver's leaf in this device's copy of the group, with the group's signature scheme.
struct ApproverLeaf {
  std::uint16_t signature_scheme = 0;
  std::optional<grovekit::Member> leaf;
};

// What the verification asks of the device and the service, one thing at a time, so that a
// check that fails spares the reads after it.
class ApprovalSources {
 public:
  virtual ~ApprovalSources() = default;
  // None without an unlocked account or without the group in its MLS store.
  virtual boost::asio::awaitable<std::optional<ApproverLeaf>> approver_leaf(std::string group_id,
                                                                            std::string approver_user_id,
                                                                            std::string approver_device_id) = 0;
  // The approver's roster identity, pinned to this device's trust.
  virtual boost::asio::awaitable<core::CoreResult<mls::IdentityDirectory>> pinned_identity(
      std::string approver_user_id) = 0;
  virtual boost::asio::awaitable<AuditVerdict> audit_approver(std::string approver_user_id) = 0;
  virtual boost::asio::awaitable<core::CoreResult<core::DirectoryGroupResponse>> group_roster(
      std::string group_id) = 0;
};

// The device's own: the account database (held only to load the group and find the leaf),
// the roster identities, the transparency audit and the group directory, read on behalf of
// `user_id`.
std::unique_ptr<ApprovalSources> device_approval_sources(std::shared_ptr<core::AppState> state, std::string user_id);

// The account-key audit as a verdict; an audit that fails to run is logged and counts as
// "cannot be evaluated".
boost::asio::awaitable<AuditVerdict> audit_account_key_verdict(std::shared_ptr<core::AppState> state,
                                                               std::string user_id);

using ApprovalOutcome = std::variant<VerifiedApp, ApprovalCheckError>;

// Every check in order; a failure to read is an error, a bad approval a refusal.
boost::asio::awaitable<core::CoreResult<ApprovalOutcome>> verify_stored_approval(ApprovalSources& sources,
                                                                                 std::string group_id,
                                                                                 std::string bot_user_id,
                                                                                 core::AppApprovalWire stored);

boost::asio::awaitable<core::CoreResult<std::vector<core::BotAppWire>>> read_bot_apps(
    std::shared_ptr<core::AppState> state, std::string group_id, std::optional<std::string> bot_user_id,
    std::string user_id);
// The group's text channels in directory order; not_group_member when the user may not read it.
boost::asio::awaitable<core::CoreResult<std::vector<manifest::ChannelGrant>>> load_group_text_channels(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id);
std::vector<manifest::ChannelGrant> keep_text_channels(std::vector<core::ChannelWire> channels);
std::optional<core::BotAppWire> find_bot_app(std::vector<core::BotAppWire> apps, std::string_view bot_user_id);

// The page of one bot from what was read and judged.
AppStateRead app_state_from(std::string group_id, core::BotAppWire wire, std::optional<ApprovalOutcome> outcome,
                            std::span<const manifest::ChannelGrant> text_channels);

boost::asio::awaitable<core::CoreResult<AppStateRead>> load_app_state(std::shared_ptr<core::AppState> state,
                                                                      std::string group_id, std::string bot_user_id);
boost::asio::awaitable<core::CoreResult<BotAppView>> get_app_view(std::shared_ptr<core::AppState> state,
                                                                  std::string group_id, std::string bot_user_id);
boost::asio::awaitable<core::CoreResult<std::vector<GroupAppEntry>>> list_verified_apps(
    std::shared_ptr<core::AppState> state, std::string group_id);

// The interface's forms: every member present (null when empty), keys in lower camel case.
api::ordered_json bot_app_view_json(const BotAppView& view);
api::ordered_json group_app_entries_json(const std::vector<GroupAppEntry>& entries);
// A build waiting for review: its hashes, manifest, source, developer key, changes and grants.
api::ordered_json pending_app_json(const PendingApp& pending);

}  // namespace venlox::engine::bots
