#pragma once
// Pinned messages: a member pins a message by sealing a snapshot of it under the
// conversation's pin key and storing that on the delivery service, which never sees the
// content. Every member that holds the key lists the pins, also when its own copy of the
// message is missing, edited or deleted. Nothing about pins is kept on the device: each
// listing reads the service again. Snapshots that cannot be opened, read or matched are
// left out of a listing and logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::pinned_messages {

namespace asio = boost::asio;

// The sealed record of a pinned message, as it was on the pinning device.
struct PinSnapshot {
  std::uint8_t v = 1;
  std::string message_id;
  std::string conversation_id;
  std::string sender_id;
  std::string sent_at;
  std::string content;
  std::optional<std::string> link_preview;  // LinkPreview JSON text, kept as a string
  std::optional<std::string> origin;        // MessageOrigin JSON text, kept as a string
};

// Compact JSON, keys in the record's order, `link_preview` and `origin` left out when
// absent. Error: "serialize pin snapshot: <writer error>".
core::CoreResult<std::string> write_pin_snapshot(const PinSnapshot& snapshot);
// The record from JSON; unknown keys skipped, a repeated key or a missing required one is
// the reader's error text.
std::expected<PinSnapshot, std::string> read_pin_snapshot(std::string_view json);

// One entry of a listing, as the interface receives it.
struct PinnedMessage {
  std::string id;
  std::string conversation_id;
  std::string message_id;
  std::string pinned_by;
  std::string pinned_at;
  std::string content;
  std::string sender_id;
  std::optional<std::string> sender_username;
  std::optional<std::string> sender_display_name;
  std::string sent_at;
  std::optional<nlohmann::ordered_json> link_preview;
  std::optional<nlohmann::ordered_json> origin;
};

// `sender_username` null when unknown; `sender_display_name`, `link_preview` and `origin`
// left out when absent.
nlohmann::ordered_json pinned_message_json(const PinnedMessage& pin);
nlohmann::ordered_json pinned_messages_json(const std::vector<PinnedMessage>& pins);

// The conversation's MLS group id when the user is a member: the remembered answer of the
// last authorized catch-up, else a catch-up read. "not a member of this conversation".
asio::awaitable<core::CoreResult<std::string>> require_member_group_id(std::shared_ptr<core::AppState> state,
                                                                      std::string conversation_id);

// Seals a snapshot of the local message and stores it as a pin, minting the pin key when the
// conversation has none. `pin_unavailable` when the message is not on this device, deleted,
// or has no content; nothing is sent then.
asio::awaitable<core::CoreResult<void>> create_pin(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string message_id, std::optional<std::string> pinner);

// The conversation's pins in the service's order; [] when it has none, with no membership
// check, key or database needed.
asio::awaitable<core::CoreResult<std::vector<PinnedMessage>>> list_conversation_pins(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id);

// Asks the service to drop the pin; it alone decides who may.
asio::awaitable<core::CoreResult<void>> remove_pin(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string message_id, std::optional<std::string> actor);

// One key/value pair of an archive import into the account's `kv` table.
asio::awaitable<core::CoreResult<void>> store_import_kv(std::shared_ptr<core::AppState> state, std::string key,
                                                        std::string value);

}  // namespace venlox::engine::pinned_messages
