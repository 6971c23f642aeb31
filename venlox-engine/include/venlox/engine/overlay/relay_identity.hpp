#pragma once
// This device's credentials towards relays: the signed-in user (or, signed out, the last
// active one), this device, and a device certificate the account identity key signs on the
// spot. Every failure is a text starting with the caller's label ("overlay", "peer-relay").
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/relay/relay_identity.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

// Each slot (signed-in user, device id, database) is held only for its own step. Nothing is
// logged and nothing is cached here.
asio::awaitable<std::expected<relay::SharedRelayIdentity, std::string>> build_relay_identity(
    std::shared_ptr<core::AppState> state, std::string label);
// The same with the certificate's time given (seconds since 1970): the one above passes the
// system clock's.
asio::awaitable<std::expected<relay::SharedRelayIdentity, std::string>> build_relay_identity_at(
    std::shared_ptr<core::AppState> state, std::string label, std::int64_t issued_at);

}  // namespace venlox::engine
