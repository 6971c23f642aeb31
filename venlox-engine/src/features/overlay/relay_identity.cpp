#include "venlox/engine/overlay/relay_identity.hpp"

#include <cassert>
#include <chrono>

#include <fmt/format.h>

#include "venlox/api/device_cert.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/crypto/mldsa_public_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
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
  crypto::Bytes ed25519;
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
  co_return DeviceKeys{std::move(keys->ed25519), std::move(*signer)};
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

  auto key_call = load_account_id_key(state, *user_id);
  auto account_key = co_await std::move(key_call);
  if (!account_key) {
    co_return std::unexpected(
        fmt::format("{}: account identity unavailable ({})", label, reason_text(account_key.error())));
  }

  auto keys_call = relay_device_keys(*state, label, *user_id, *device_id);
  auto keys = co_await std::move(keys_call);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  if (keys->ed25519.size() != 32) {
    co_return std::unexpected(fmt::format("{}: device Ed25519 signing pub is not 32 bytes", label));
  }

  constexpr std::uint32_t kIdentityVersion = 1;
  const crypto::Bytes& device_pub = crypto::mldsa::public_key_of(keys->signer);
  auto cert = api::device_cert_v2_bytes(*device_id, keys->ed25519, device_pub, kIdentityVersion,
                                        static_cast<std::uint64_t>(issued_at));
  // A device id and keys made by this program always fit the certificate's length bounds.
  assert(cert && "device_id / signing pubs within cert length bounds");
  if (!cert) co_return std::unexpected(fmt::format("{}: {}", label, cert.error().text()));

  auto identity = std::make_shared<relay::RelayIdentity>(relay::RelayIdentity{
      .user_id = *user_id,
      .device_id = *device_id,
      .account_pub = crypto::mldsa::public_key_of(*account_key),
      .cert_signature = crypto::mldsa_sign(*account_key, *cert),
      .issued_at = issued_at,
      .cert_identity_version = kIdentityVersion,
      .device_signer = std::move(keys->signer),
      .device_ed25519_pub = {},
  });
  std::copy_n(keys->ed25519.begin(), 32, identity->device_ed25519_pub.begin());
  co_return relay::SharedRelayIdentity(std::move(identity));
}

}  // namespace venlox::engine
