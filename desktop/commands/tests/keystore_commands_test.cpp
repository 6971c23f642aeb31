// The key store commands through the dispatcher: the store this device's keys are in, and a
// fall-back to the file store reported until the window has told the user and dismissed it.
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "shell_fixture.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/fallback_notice.hpp"

namespace venlox::commands::testing {

namespace {

// A data folder of the test's own, chosen before the state reads it.
struct KeystoreCommandsData {
  KeystoreCommandsData() : dir(venlox::testing::scratch_dir("keystore-commands", "data")) {
    ::setenv("VENLOX_DATA_DIR", dir.c_str(), 1);
  }
  ~KeystoreCommandsData() { ::unsetenv("VENLOX_DATA_DIR"); }
  std::filesystem::path dir;
};

}  // namespace

TEST(KeystoreCommands, NameTheStoreAndReportAFallBackUntilItIsDismissed) {
  KeystoreCommandsData data;
  ShellFixture f;
  const auto dir = f.state->keystore().paths().server_data_dir();
  // The install's keys are remembered in the file store, so no keychain is asked.
  ASSERT_TRUE(core::keystore::write_backend_marker(dir, core::KeystoreBackend::File));
  const auto untold = ordered_json::parse(R"({"store":"file","fallback":null})");
  const auto told = ordered_json::parse(
      R"({"store":"file","fallback":{"refusal":"Cannot create an item in a locked collection"}})");

  const Answer plain = f.call("get_keystore_backend");
  ASSERT_TRUE(plain.ok) << plain.error();
  EXPECT_EQ(plain.value, untold);

  ASSERT_TRUE(core::keystore::write_fallback_notice(dir, "Cannot create an item in a locked collection"));
  // Reported on every ask until dismissed: a window that closes before showing it shows it next time.
  EXPECT_EQ(f.call("get_keystore_backend").value, told);
  EXPECT_EQ(f.call("get_keystore_backend").value, told);
  const Answer dismissed = f.call("dismiss_keystore_fallback");
  ASSERT_TRUE(dismissed.ok) << dismissed.error();
  EXPECT_EQ(dismissed.value, ordered_json(nullptr));
  EXPECT_EQ(f.call("get_keystore_backend").value, untold);
  EXPECT_TRUE(f.call("dismiss_keystore_fallback").ok);

  // A record that cannot be read is reported as the error it is.
  std::filesystem::create_directories(dir / std::string(core::keystore::kFallbackNoticeFileName));
  const Answer unreadable = f.call("get_keystore_backend");
  ASSERT_FALSE(unreadable.ok);
  EXPECT_TRUE(unreadable.error().starts_with("Keystore error: read ")) << unreadable.error();
}

}  // namespace venlox::commands::testing
