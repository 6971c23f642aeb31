#pragma once
// What the contact-verification screen asks for: a peer's safety number with the pin's
// status, the user's decision that a peer's current key is (or is not) verified, the key
// change notices of some peers and every pin's verified and changed marks. The published
// keys are read from the delivery service at the moment of the call, never while the
// database slot is held.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/safety/account_keys_read.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine::safety {

struct SafetyNumber {
  std::string safety_number;
  std::string status;  // "verified", "unverified" or "changed"
  std::int64_t peer_identity_version = 0;
  std::string qr_payload;
  friend bool operator==(const SafetyNumber&, const SafetyNumber&) = default;
};

struct PeerVerification {
  std::string peer_user_id;
  bool verified = false;
  bool key_changed = false;  // the service publishes another key than the pinned one
  friend bool operator==(const PeerVerification&, const PeerVerification&) = default;
};

// The first row of the one-id read that names the peer; an answer without one fails with
// "no account_id_pub for user <id>".
boost::asio::awaitable<core::CoreResult<FetchedAccountKey>> fetch_peer_account_key(std::shared_ptr<core::AppState> state,
                                                                                   std::string peer_user_id);

// Starts the sync of the user's decisions with their other devices as a task of the
// state's task list, without waiting for it; a failure is logged and the next sync retries.
void start_verification_sync(std::shared_ptr<core::AppState> state, std::string user_id);

// Pins a peer seen here for the first time (never replaces a pin, writes nothing for one's
// own id) and says how the pin stands against the key published now.
boost::asio::awaitable<core::CoreResult<SafetyNumber>> get_safety_number(std::shared_ptr<core::AppState> state,
                                                                         std::string my_user_id,
                                                                         std::string peer_user_id);

// Pins the key published now with the chosen mark and records the decision about it.
boost::asio::awaitable<core::CoreResult<void>> set_contact_verified(std::shared_ptr<core::AppState> state,
                                                                    std::string peer_user_id, bool verified);

// No ids: empty, without touching the database.
boost::asio::awaitable<core::CoreResult<std::vector<KeyChangeNotice>>> list_key_change_notices(
    std::shared_ptr<core::AppState> state, std::vector<std::string> peer_user_ids);

// Every pin in table order; one account-keys read for all of them, none without pins. A
// peer is marked changed while the published key differs from the pin or while a change is
// unanswered (neither verified since nor dismissed).
boost::asio::awaitable<core::CoreResult<std::vector<PeerVerification>>> list_peer_verifications(
    std::shared_ptr<core::AppState> state);

// The user dismissed the peer's key-change notice: the lists stop marking the peer until
// its key changes again.
boost::asio::awaitable<core::CoreResult<void>> dismiss_key_change(std::shared_ptr<core::AppState> state,
                                                                  std::string peer_user_id);

nlohmann::ordered_json to_json(const SafetyNumber& number);
nlohmann::ordered_json to_json(const std::vector<KeyChangeNotice>& notices);
nlohmann::ordered_json to_json(const std::vector<PeerVerification>& verifications);

}  // namespace venlox::engine::safety
