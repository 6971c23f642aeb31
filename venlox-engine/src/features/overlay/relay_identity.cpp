#include "venlox/engine/overlay/relay_identity.hpp"

#include <chrono>

#include <fmt/format.h>

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/account/device_cert.hpp"

namespace venlox::engine {

namespace {

using IdentityResult = std::expected<relay::SharedRelayIdentity, std::string>;

// The underlying reason without the kind's own prefix ("Crypto error: ..."), so the label's
// sentence reads as one.
std::string reason_text(const core::CoreError& error) {
  using Kind = core::CoreError::Kind;
  switch (error.kind()) {
    case Kind::Database:
    case Kind::Keystore:
    case Kind::Crypto:
    case Kind::Signal:
    case Kind::Config:
    case Kind::Network:
    case Kind::Serialization:
    case Kind::UserDetail: return error.text();
    default: return error.display();
  }
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signed-in user, else the accounts index's last active one.
asio::awaitable<std::expected<std::string, std::string>> relay_user(core::AppState& state, const std::string& label) {
  auto user_call = state.ds().signed_in_user.get();
  std::optional<core::SignedInSession> signed_in = co_await std::move(user_call);
  if (signed_in && !signed_in->user_id.empty()) co_return signed_in->user_id;
  auto index = core::load_accounts_index(state.paths());
  if (!index) co_return std::unexpected(fmt::format("{}: read accounts index: {}", label, reason_text(index.error())));
  if (index->last_active_user && !index->last_active_user->empty()) co_return *index->last_active_user;
  co_return std::unexpected(fmt::format("{}: no active user to sign relay handshake", label));
}

struct DeviceKeys {
  DevicePublicKeys pubs;
  crypto::mldsa::SigningKey signer;
};

// The device's two signing keys, under the database slot for both loads.
asio::awaitable<std::expected<DeviceKeys, std::string>> relay_device_keys(core::AppState& state,
                                                                          const std::string& label,
                                                                          const std::string& user_id,
                                                                          const std::string& device_id) {
  auto& slot = *state.db();
  auto guard_call = slot.mutex.lock();
  auto guard = co_await std::move(guard_call);
  if (!slot.connection) co_return std::unexpected(fmt::format("{}: not signed in (local DB closed)", label));
  auto keys = device_signer_public_keys(*slot.connection, state.ds().signers, user_id, device_id);
  if (!keys) {
    co_return std::unexpected(fmt::format("{}: device signing keys unavailable ({})", label, reason_text(keys.error())));
  }
  auto signer = core::load_device_mldsa_signer(*slot.connection, state.ds().signers, user_id, device_id);
  if (!signer) {
    co_return std::unexpected(
        fmt::format("{}: device PQ signing key unavailable ({})", label, reason_text(signer.error())));
  }
  co_return DeviceKeys{std::move(*keys), std::move(*signer)};
}

}  // namespace

asio::awaitable<IdentityResult> build_relay_identity(std::shared_ptr<core::AppState> state, std::string label) {
  auto build_call = build_relay_identity_at(std::move(state), std::move(label), unix_now());
  co_return co_await std::move(build_call);
}

asio::awaitable<IdentityResult> build_relay_identity_at(std::shared_ptr<core::AppState> state, std::string label,
                                                        std::int64_t issued_at) {
  auto user_call = relay_user(*state, label);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));

  auto device_call = state->ds().device_id.get();
  std::optional<std::string> device_id = co_await std::move(device_call);
  if (!device_id) co_return std::unexpected(fmt::format("{}: device_id not set (not logged in)", label));

  auto pub_call = load_account_id_pub(state, *user_id);
  auto account_pub = co_await std::move(pub_call);
  if (!account_pub) {
    co_return std::unexpected(
        fmt::format("{}: account identity unavailable ({})", label, reason_text(account_pub.error())));
  }

  auto keys_call = relay_device_keys(*state, label, *user_id, *device_id);
  auto keys = co_await std::move(keys_call);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  if (keys->pubs.ed25519.size() != 32) {
    co_return std::unexpected(fmt::format("{}: device Ed25519 signing pub is not 32 bytes", label));
  }

  constexpr std::uint32_t kIdentityVersion = 1;
  auto sign_call = sign_device_cert(state, *user_id, *device_id, keys->pubs, static_cast<std::uint64_t>(issued_at),
                                    kIdentityVersion);
  auto cert_signature = co_await std::move(sign_call);
  if (!cert_signature) {
    co_return std::unexpected(
        fmt::format("{}: device certificate not signed ({})", label, reason_text(cert_signature.error())));
  }

  auto identity = std::make_shared<relay::RelayIdentity>(relay::RelayIdentity{
      .user_id = *user_id,
      .device_id = *device_id,
      .account_pub = std::move(*account_pub),
      .cert_signature = std::move(*cert_signature),
      .issued_at = issued_at,
      .cert_identity_version = kIdentityVersion,
      .device_signer = std::move(keys->signer),
      .device_ed25519_pub = {},
  });
  std::copy_n(keys->pubs.ed25519.begin(), 32, identity->device_ed25519_pub.begin());
  co_return relay::SharedRelayIdentity(std::move(identity));
}

}  // namespace venlox::engine
