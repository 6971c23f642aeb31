// venlox-test: own program
// Asking whether a welcome is addressed to a key package this device holds reads the row
// that holds the package's private keys: no block of memory handed back to the allocator
// may still hold them. The program watches every delete for a stretch of that row's text
// (its private init key), which is what a plain copy of the row leaves behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "group_clients.hpp"
#include "key_package_store.hpp"
#include "test_values.hpp"

#include "freed_block_hook.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
char g_pattern[64];
std::size_t g_pattern_size = 0;

void inspect(void* block, std::size_t size) {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed) || g_pattern_size == 0) return;
  if (memmem(block, size, g_pattern, g_pattern_size) != nullptr) g_found.fetch_add(1);
}

}  // namespace

void on_freed_block(void* block, std::size_t size) noexcept { inspect(block, size); }

namespace grovekit::testing {
namespace {

class KeyPackageRowWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bob_ = Client::make(kSuite, "bob:1");
    auto built = build_key_package(kSuite, bob_->signer, bob_->credential, {}, bob_->storage);
    ASSERT_TRUE(built);
    ref_ = key_package_reference(built->key_package).value();
    const auto row = bob_->storage.row(kKeyPackageLabel, key_package_storage_key(ref_));
    ASSERT_TRUE(row);
    // The private init key as the row spells it: unique to this row.
    const std::string text(row->begin(), row->end());
    const auto at = text.find(R"("private_init_key":{"vec":[)");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(text.size() - at, sizeof g_pattern);
    std::memcpy(g_pattern, text.data() + at, sizeof g_pattern);
    g_pattern_size = sizeof g_pattern;
  }
  void TearDown() override { g_pattern_size = 0; }

  // A welcome whose only group secrets are addressed to `reference`.
  static Welcome welcome_to(const Bytes& reference) {
    return Welcome{kSuite, {EncryptedGroupSecrets{reference, {Bytes(8, 2), Bytes(8, 3)}}}, Bytes(16, 4)};
  }

  std::unique_ptr<Client> bob_;
  Bytes ref_;
};

TEST_F(KeyPackageRowWipeTest, TheWatchSeesAPlainCopyOfTheRow) {
  const auto row = bob_->storage.row(kKeyPackageLabel, key_package_storage_key(ref_));
  ASSERT_TRUE(row);
  g_found = 0;
  g_watching = true;
  { auto plain = std::make_unique<Bytes>(*row); }
  g_watching = false;
  EXPECT_EQ(g_found, 1) << "the watch must see what a plain copy of the row leaves behind";
}

TEST_F(KeyPackageRowWipeTest, AskingWhetherTheKeyPackageIsHeldLeavesNoPlainCopyOfItsPrivateKeys) {
  const Welcome welcome = welcome_to(ref_);
  g_found = 0;
  g_watching = true;
  auto held = holds_key_package_for(bob_->storage, welcome);
  g_watching = false;
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
  EXPECT_EQ(g_found, 0) << "freed blocks that still held the private init key";

  auto other = holds_key_package_for(bob_->storage, welcome_to(Bytes(ref_.size(), 0xee)));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace grovekit::testing
