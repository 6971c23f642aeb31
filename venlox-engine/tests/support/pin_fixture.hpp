#pragma once
// What the PIN tests share: a keystore of plain memory that can be made to misbehave
// (fail the n-th write or delete as a crash there would, fail reads, or accept writes and
// return nothing), tiny Argon2 costs, and a runtime to drive the coroutines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/pin/pin_check.hpp"

namespace venlox::engine::testing {

// The smallest costs Argon2id takes: a check derives in microseconds.
inline constexpr core::PinCosts kTinyCosts{8, 1, 1};

class MemoryEntries final : public core::UserEntries {
 public:
  using Key = std::pair<std::string, std::string>;

  boost::asio::awaitable<core::CoreResult<void>> store(std::string name, std::string user_id,
                                                       crypto::SecretBytes value) override {
    if (mutation_fails()) co_return std::unexpected(core::CoreError::keystore("write refused"));
    ++stores;
    entries[{name, user_id}] = crypto::Bytes(value.view().begin(), value.view().end());
    co_return core::CoreResult<void>{};
  }
  boost::asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> read(std::string name,
                                                                                   std::string user_id) override {
    ++reads;
    if (reads_fail) co_return std::unexpected(core::CoreError::keystore("keyring locked"));
    auto found = entries.find({name, user_id});
    if (returns_nothing || found == entries.end()) co_return std::optional<crypto::SecretBytes>();
    co_return std::optional<crypto::SecretBytes>(crypto::SecretBytes(found->second));
  }
  boost::asio::awaitable<core::CoreResult<void>> remove(std::string name, std::string user_id) override {
    if (mutation_fails()) co_return std::unexpected(core::CoreError::keystore("delete refused"));
    // Like the keyring: deleting what is not there fails.
    if (entries.erase({name, user_id}) == 0) co_return std::unexpected(core::CoreError::keystore("no such entry"));
    co_return core::CoreResult<void>{};
  }

  bool has(const std::string& name, const std::string& user) const { return entries.contains({name, user}); }

  std::map<Key, crypto::Bytes> entries;
  int stores = 0;
  int reads = 0;
  bool reads_fail = false;
  bool returns_nothing = false;
  // Writes and deletes from this one on fail, as if the process had stopped before it.
  std::optional<int> stop_at_mutation;
  int mutations = 0;

 private:
  bool mutation_fails() {
    ++mutations;
    return stop_at_mutation && mutations >= *stop_at_mutation;
  }
};

class PinRuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }

  PinCheckContext context(core::UserEntries& entries, std::optional<std::filesystem::path> dir = std::nullopt) {
    return PinCheckContext{.entries = &entries,
                           .pin_check_mutex = &pin_mutex_,
                           .derivation_pool = &runtime_.blocking_pool(),
                           .executor = runtime_.executor(),
                           .data_dir = std::move(dir),
                           .lock_wait = core::kPinLockWait};
  }

  core::CoreResult<core::UnlockedKeys> check(core::UserEntries& entries, const std::string& user, const std::string& pin,
                                             std::optional<std::filesystem::path> dir = std::nullopt) {
    return run(unlock_keys_with_pin(context(entries, std::move(dir)), user, core::SecretText(pin)));
  }

  core::Runtime runtime_{2, 2};
  core::AsyncMutex pin_mutex_{runtime_.executor()};
};

}  // namespace venlox::engine::testing
