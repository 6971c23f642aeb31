#pragma once
// An admin approving the App of a bot, or narrowing an approved one: the page's choice is
// checked against a fresh read, the approval is signed with this device's ML-DSA-44 key and
// sent with the next sequence number; the service refuses one that another admin beat.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/bots/apps.hpp"

namespace venlox::engine::bots {

// What the approval form sends.
struct ApproveBotAppInput {
  std::string groupId;
  std::string botUserId;
  bool development = false;
  std::optional<std::string> appHash;
  std::optional<std::string> developerKey;
  std::string manifestHash;
  manifest::AdminGrants grants;
  bool autoUpdate = false;
};

const api::WireRecord<ApproveBotAppInput>& wire_record(std::type_identity<ApproveBotAppInput>);
// The input from an already parsed value, or the reader's message (without a position).
std::expected<ApproveBotAppInput, std::string> read_approve_bot_app_input(const api::JsonValue& value);

// The values of an approval before it is signed: a production one when `app_hash` is given,
// a development one (with `developer_key`) otherwise.
struct AppApprovalValues {
  std::string group_id;
  std::string bot_user_id;
  std::string manifest_hash;
  manifest::AdminGrants grants;  // as they will be signed
  std::int64_t seq = 0;
  std::optional<std::string> app_hash;
  std::optional<std::string> source;
  bool auto_update = false;
  std::optional<std::string> developer_key;
};

// The manifest among the fresh candidates (the reported build's, then the approved one's)
// whose hash is the page's, and the `source` of the build identity it matched; the checks
// of steps that need nothing but the fresh read.
struct ApprovalChoice {
  std::string manifest_text;
  AppApprovalValues values;
};
std::expected<ApprovalChoice, core::CoreError> choose_approval(const AppStateRead& fresh,
                                                               const ApproveBotAppInput& input);

boost::asio::awaitable<core::CoreResult<crypto::mldsa::SigningKey>> load_admin_signer(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id);
boost::asio::awaitable<core::CoreResult<void>> submit_app_approval(std::shared_ptr<core::AppState> state,
                                                                   AppApprovalValues values,
                                                                   std::string manifest_text);
boost::asio::awaitable<core::CoreResult<BotAppView>> approve_app(std::shared_ptr<core::AppState> state,
                                                                 ApproveBotAppInput input);

}  // namespace venlox::engine::bots
