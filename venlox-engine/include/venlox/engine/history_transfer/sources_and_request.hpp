#pragma once
// The receiver's side of starting a history copy: which of the account's other devices it may
// ask, and the request itself. The request is stored before it is posted, so a request the
// service never confirmed is still carried on by the background run, which learns from the
// service whether it arrived.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/history_transfer/conversation_map.hpp"
#include "venlox/engine/history_transfer/handshake.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::engine::history_transfer {

// A device last seen this long ago still counts as online.
inline constexpr std::chrono::seconds kOnlineWindow{300};

// One device the interface may offer as the source of a copy.
struct TransferSourceView {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> platform;
  std::optional<std::string> last_active_at;
  bool online = false;
  std::optional<bool> supports_transfer;  // never filled by the listing
  bool approved_this_device = false;
  friend bool operator==(const TransferSourceView&, const TransferSourceView&) = default;
};

// The seven keys in order, an absent value as null; the listing as a compact array.
api::ordered_json transfer_source_json(const TransferSourceView& view);
api::ordered_json transfer_sources_json(const std::vector<TransferSourceView>& views);

// "linux" from "Work laptop (Linux)": the text inside the name's last parentheses, trimmed
// and lower-cased, when it is one of the six known platforms.
std::optional<std::string> platform_from_device_name(const std::optional<std::string>& name);
// Last seen at most 300 s before `now` (a time ahead of it counts too); false without a
// readable time.
bool device_online(const std::optional<std::string>& last_seen, std::chrono::system_clock::time_point now);
// The approver first, then online devices, then the newest last activity (present before
// absent); the service's order among equals.
void source_order(std::vector<TransferSourceView>& views);
// The listing of already checked devices, without this device, in source_order.
std::vector<TransferSourceView> source_views(const std::vector<core::DeviceRow>& rows, crypto::ByteView account_pub,
                                             std::string_view this_device, const std::optional<std::string>& approver,
                                             std::chrono::system_clock::time_point now);

// The user's retention choice as the request carries it: the trimmed text as a signed decimal
// ("+" or "-" allowed), 0 for a missing row or anything else.
std::int64_t retention_days_from_text(const std::optional<std::string>& text);
core::CoreResult<std::int64_t> read_retention_days(core::db::Connection& db);

// The conversations this device can ask for (sorted by id) and how many it left out because
// it holds no readable state of their group.
struct RequestableConversations {
  std::vector<ReqConversation> conversations;
  std::uint32_t left_out = 0;
};
RequestableConversations requestable_conversations(core::db::Connection& db, const ConversationMap& map);

inline constexpr std::string_view kUnconfirmedText =
    "Couldn't confirm this with the server. Venlox keeps trying in the background \u2014 you can leave this screen.";

asio::awaitable<core::CoreResult<std::vector<TransferSourceView>>> list_history_transfer_sources(
    std::shared_ptr<core::AppState> state);
asio::awaitable<core::CoreResult<TransferView>> request_history_transfer(std::shared_ptr<core::AppState> state,
                                                                         std::string source_device_id,
                                                                         std::string via);

}  // namespace venlox::engine::history_transfer
