#pragma once
// The delivery-service state the shared application state holds: the signed-in user, this
// device's id, the two session tokens, the revoked-device record, the table of group heads
// the delivery service has confirmed and the
// cache of this account's expanded signing keys.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "venlox/core/runtime.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::core {

// A value behind a coroutine lock, held only while the value is read or replaced.
template <class T>
struct AsyncSlot {
  explicit AsyncSlot(asio::any_io_executor executor) : mutex(std::move(executor)) {}
  AsyncMutex mutex;
  std::optional<T> value;

  // A copy of the value; a secret is cloned, so every copy wipes itself.
  asio::awaitable<std::optional<T>> get() {
    auto guard = co_await mutex.lock();
    if constexpr (std::is_copy_constructible_v<T>) {
      co_return value;
    } else {
      co_return value ? std::optional<T>(value->clone()) : std::nullopt;
    }
  }
  asio::awaitable<void> set(std::optional<T> next) {
    auto guard = co_await mutex.lock();
    value = std::move(next);
  }
};

// The signed-in user's session as the request path reads it.
struct SignedInSession {
  std::string user_id;
};

// (user id, device id) of a device the delivery service declared revoked.
using RevokedDevice = std::pair<std::string, std::string>;

struct ConfirmedHead {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
  std::chrono::steady_clock::time_point confirmed_at;
};
// Ordered by generation, then epoch.
inline bool head_at_least(std::int64_t generation, std::uint64_t epoch, const ConfirmedHead& head) {
  return generation != head.generation ? generation > head.generation : epoch >= head.epoch;
}

// Expanded ML-DSA-44 keys, so a request is signed without touching the database: both
// maps behind one lock, ordered so lookups do not depend on any hash seed.
using CachedSigner = std::shared_ptr<const crypto::mldsa::SigningKey>;
struct SignerCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, crypto::Bytes, std::less<>> by_device;
  std::map<crypto::Bytes, CachedSigner> by_key;
};

struct DsState {
  explicit DsState(asio::any_io_executor executor)
      : signed_in_user(executor), device_id(executor), otp_session(executor), device_flow_session(executor) {}

  AsyncSlot<SignedInSession> signed_in_user;
  AsyncSlot<std::string> device_id;
  // The token that verifying the e-mail one-time code stores.
  AsyncSlot<SecretText> otp_session;
  // The token that the device-offer, device-link and device-enrollment flows store.
  AsyncSlot<SecretText> device_flow_session;

  // The device the delivery service declared revoked, also kept in the server folder's
  // revoked-device.json so a later run knows it before it asks anything; read from there on
  // first use (`revoked_device_read`).
  std::mutex revoked_device_mutex;
  std::optional<RevokedDevice> revoked_device;
  bool revoked_device_read = false;

  // (device id, conversation id) -> the head the delivery service last answered for.
  std::mutex confirmed_heads_mutex;
  std::map<std::pair<std::string, std::string>, ConfirmedHead> confirmed_heads;

  SignerCache signers;

  // Conversation id -> the MLS group id of the last authorized catch-up answer for it.
  std::mutex conversation_group_ids_mutex;
  std::map<std::string, std::string> conversation_group_ids;
};

}  // namespace venlox::core
