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
  void open_session(core::AppConfig config, std::shared_ptr<core::ProcessContext> process) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "engine-key-file-test", 1);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("venlox-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    session_ = Session::open(std::move(config), std::move(process), dir_);
  }
  void TearDown() override {
    session_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  core::AppState& state() { return session_->state(); }
  std::shared_ptr<core::AppState> handle() { return session_->state_handle(); }

  void store(std::string_view entry, const std::string& user, const crypto::Bytes& value) {
    auto stored = run(state().keystore().store_for_user(std::string(entry), user, crypto::SecretBytes(value)));
    ASSERT_TRUE(stored) << stored.error().display();
  }
  std::optional<crypto::Bytes> entry(std::string_view name, const std::string& user) {
    auto loaded = run(state().keystore().load_for_user(std::string(name), user));
    EXPECT_TRUE(loaded) << loaded.error().display();
    if (!loaded || !*loaded) return std::nullopt;
    return crypto::Bytes((*loaded)->view().begin(), (*loaded)->view().end());
  }
  // The diagnostics log, for fixtures that open it in logs/ of the data directory.
  std::string log_text() {
    std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void unlock(const std::string& user, const crypto::Bytes& seed) {
    run(state().unlocked_keys().set(core::new_unlocked_keys(user, seed)));
  }

  core::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  std::shared_ptr<Session> session_;
};

}  // namespace venlox::engine::testing
