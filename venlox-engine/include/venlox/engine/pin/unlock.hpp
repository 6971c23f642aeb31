#pragma once
// Unlock: the PIN check, the keys put into the state, the account database opened, then
// the follow-ups a freshly unlocked account needs (notification-key escrow, device
// certificate heal, welcome-delivery reset, background tasks). Only the PIN check and the
// database opening fail the unlock; every later step logs its failure and goes on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

// {"user_id": ..., "attempts_remaining": null}.
struct UnlockReply {
  std::string user_id;
};
api::ordered_json unlock_reply_json(const UnlockReply& reply);

asio::awaitable<core::CoreResult<UnlockReply>> unlock(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      core::SecretText pin);

// Why the unlock heals device certificates inline rather than in the background.
enum class CertHealReason { NoMarker, MarkerMismatch, BootstrapSession, FreshLocalDb };
std::string_view cert_heal_reason_name(CertHealReason reason);
// None: the recorded marker is the current digest, heal in the background.
std::optional<CertHealReason> cert_heal_reason(bool session_token_present, bool fresh_store,
                                               const std::optional<std::string>& marker,
                                               const std::optional<std::string>& digest);

// Opens the user's database with the key into the state's slot, with its upkeep; true
// when the user's MLS store was empty (or could not be counted). On failure the unlocked
// keys and the last-unlock record are emptied and the slot left as it was.
asio::awaitable<core::CoreResult<bool>> activate_local_database(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, crypto::SecretBytes db_key);

// With a database open, the escrowed notification key is deleted; failures are logged.
asio::awaitable<void> update_notification_key_escrow(std::shared_ptr<core::AppState> state, std::string user_id);

// Asks the delivery service to deliver this device's welcomes again; logs its failures.
asio::awaitable<void> reset_welcome_delivery(std::shared_ptr<core::AppState> state, std::string user_id);

// {"device_id": id or null, "user_id": id}, in this key order.
std::string write_welcome_reset_body(const std::optional<std::string>& device_id, std::string_view user_id);

asio::awaitable<void> record_last_unlock(std::shared_ptr<core::AppState> state, std::string user_id);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string new_media_token();

// Replaces the state's unlocked keys (the old ones wiped) and whether it held these same
// keys before (same user, byte-equal database key).
asio::awaitable<bool> replace_unlocked_keys(std::shared_ptr<core::AppState> state, core::UnlockedKeys keys);

// What a new PIN or an unlock puts in place under the unlock gate: the keys, a clean media
// cache for the user and a new media token.
asio::awaitable<bool> install_unlocked_session(std::shared_ptr<core::AppState> state, core::UnlockedKeys keys);

// The device-certificate work after an unlock or a new PIN: ensure_device_cert for this
// device, the welcome-delivery reset when the store was fresh, the re-signing of stale
// certificates; each failure logged with `context` ("unlock", "set_pin").
asio::awaitable<void> run_cert_heal_steps(std::shared_ptr<core::AppState> state, std::string user_id,
                                          std::optional<std::string> device_id, bool fresh_store,
                                          std::optional<std::uint64_t> unlock_generation);

}  // namespace venlox::engine
