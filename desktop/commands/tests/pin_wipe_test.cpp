// venlox-test: own program
// A PIN given to a command is carried in buffers that wipe themselves, from the argument's
// decoding to its last use: while the command runs, no block of memory handed back to the
// allocator still holds the PIN as a plain string. The program watches every delete for
// the layout of a std::string holding the PIN (its length word, the digits, the end mark),
// which is what a plain copy leaves behind in a freed coroutine frame or argument list.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>

#include "shell_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/engine/pin/set_pin.hpp"

#include "freed_block_hook.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
// What a freed std::string holding a watched text leaves: its size (8 bytes), the text and
// the terminating zero of its own buffer. Up to two texts are watched.
struct Pattern {
  char bytes[16];
  std::size_t size = 0;
};
Pattern g_patterns[2];

void watch_for(std::initializer_list<std::string_view> texts) {
  std::size_t i = 0;
  for (auto& pattern : g_patterns) pattern.size = 0;
  for (const auto text : texts) {
    Pattern& pattern = g_patterns[i++];
    const std::uint64_t size = text.size();
    std::memcpy(pattern.bytes, &size, sizeof size);
    std::memcpy(pattern.bytes + sizeof size, text.data(), text.size());
    pattern.bytes[sizeof size + text.size()] = '\0';
    pattern.size = sizeof size + text.size() + 1;
  }
}

void inspect(void* block, std::size_t size) {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  for (const auto& pattern : g_patterns) {
    if (pattern.size != 0 && memmem(block, size, pattern.bytes, pattern.size) != nullptr) g_found.fetch_add(1);
  }
}

}  // namespace

void on_freed_block(void* block, std::size_t size) noexcept { inspect(block, size); }

namespace venlox::commands::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "u-wipe";
// The PIN of the account; the test's own literal lives in read-only data, never on the heap.
constexpr std::string_view kPin = "7391";
constexpr std::string_view kNewPin = "2846";

class PinWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "pin-wipe-test", 1);
    dir_ = fs::temp_directory_path() / ("venlox-pin-wipe-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("VENLOX_DATA_DIR", dir_.c_str(), 1);
    fixture_ = std::make_unique<ShellFixture>();
    auto& state = *fixture_->state;
    core::AccountsIndex index;
    index.accounts.push_back(core::AccountInfo{kUser, "wipe", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z"});
    index.last_active_user = kUser;
    ASSERT_TRUE(core::save_accounts_index(state.paths(), index));
    core::KeystoreUserEntries entries(state.keystore());
    const core::UnlockedKeys keys{kUser, crypto::SecretBytes(crypto::Bytes(32, 0xDB)),
                                  crypto::SecretBytes(crypto::Bytes(32, 0x5E))};
    auto stored = run(engine::store_pin_protected_keys(entries, fixture_->runtime.blocking_pool(), keys,
                                                      core::SecretText(kPin), core::PinCosts{8, 1, 1}));
    ASSERT_TRUE(stored) << stored.error().display();
  }
  void TearDown() override {
    fixture_->state->wait_for_tasks(std::chrono::seconds(10));
    fixture_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(fixture_->runtime.executor(), std::move(task), boost::asio::use_future).get();
  }

  // Calls the command with every delete watched for `secret`, until its answer.
  Answer call_watching(std::string name, const ordered_json& args, std::initializer_list<std::string_view> secrets) {
    CallPayload payload = json_payload(args);  // built before watching: it holds the PIN as sent
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    InvokeCall call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    // The answer ends the watch before the call (and the payload as sent) is released.
    call.reply = CallReply([done](bool ok, const ordered_json& value) {
      g_watching = false;
      done->set_value({ok, value});
    });
    watch_for(secrets);
    g_found = 0;
    g_watching = true;
    invoke_command(fixture_->shell, std::move(call));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      g_watching = false;
      return {false, "no answer"};
    }
    return future.get();
  }

  fs::path dir_;
  std::unique_ptr<ShellFixture> fixture_;
};

TEST_F(PinWipeTest, TheWatchSeesAPlainCopyOfThePin) {
  watch_for({kPin});
  g_found = 0;
  g_watching = true;
  { auto plain = std::make_unique<std::string>(kPin); }
  g_watching = false;
  EXPECT_EQ(g_found, 1) << "the watch must see what a plain string leaves behind";
}

TEST_F(PinWipeTest, UnlockLeavesNoPlainCopyOfThePinInFreedMemory) {
  const auto answer = call_watching("unlock", {{"userId", kUser}, {"pin", std::string(kPin)}}, {kPin});
  ASSERT_TRUE(answer.ok) << answer.error();
  EXPECT_EQ(g_found, 0) << "freed blocks that still held the PIN";
}

TEST_F(PinWipeTest, ChangingThePinLeavesNoPlainCopyOfEither) {
  const auto answer = call_watching("set_pin", {{"oldPin", std::string(kPin)}, {"newPin", std::string(kNewPin)}}, {kPin, kNewPin});
  ASSERT_TRUE(answer.ok) << answer.error();
  EXPECT_EQ(g_found, 0) << "freed blocks that still held either PIN";
}

}  // namespace
}  // namespace venlox::commands::testing
