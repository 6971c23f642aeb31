#pragma once
// A fixture for account features that keep keys: one session on a fresh data directory,
// its keystore the machine-bound key file (any session bus is hidden, so the keyring probe
// fails), and the way to run the engine's coroutines to their end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/account_key.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {

inline crypto::Bytes public_key_of(const crypto::Bytes& seed) { return *core::account_id_pub_from_seed(seed); }

// A token or PIN as the engine carries it, and back as text for a comparison.
inline std::optional<core::SecretText> secret(const std::optional<std::string>& text) {
  return text ? std::optional<core::SecretText>(core::SecretText(*text)) : std::nullopt;
}
inline std::optional<std::string> text_of(const std::optional<core::SecretText>& secret) {
  return secret ? std::optional<std::string>(secret->view()) : std::nullopt;
}

class KeyFileSessionTest : public ::testing::Test {
 protected:
  void open_session(core::AppConfig config, std::shared_ptr<core::ProcessContext> process);
  void TearDown() override;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  core::AppState& state() { return session_->state(); }
  std::shared_ptr<core::AppState> handle() { return session_->state_handle(); }

  void store(std::string_view entry, const std::string& user, const crypto::Bytes& value);
  std::optional<crypto::Bytes> entry(std::string_view name, const std::string& user);
  // The diagnostics log, for fixtures that open it in logs/ of the data directory.
  std::string log_text();
  void unlock(const std::string& user, const crypto::Bytes& seed);

  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  std::shared_ptr<Session> session_;
};

}  // namespace venlox::engine::testing
