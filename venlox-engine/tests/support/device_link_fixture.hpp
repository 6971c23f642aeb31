#pragma once
// Two devices of user u1 against the in-process testbed: the signed-in device d1 of the
// MLS fixture (its PIN set to 1234, cheaply) and a new device in its own data directory,
// not signed in, which reaches the account through a link code or a device offer.
#include <gtest/gtest.h>

#include "mls_testbed_fixture.hpp"
#include "pin_fixture.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/engine/enrollment/device_link.hpp"
#include "venlox/engine/enrollment/device_offer.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {

inline const std::string kLinkPin = "1234";
inline const std::string kNewDeviceName = "Venlox on Linux";

class TwoDeviceTest : public MlsTestbedTest {
 protected:
  void SetUp() override {
    MlsTestbedTest::SetUp();
    if (HasFatalFailure()) return;
    seed({{"accounts",
           {{{"user_id", kMlsUser},
             {"identity_version", 1},
             {"email", "u1@example.test"},
             {"username", "u1"},
             {"account_id_pub", api::base64_encode(public_key_of(kMlsAccountSeed))}}}}});
    core::KeystoreUserEntries entries(state().keystore());
    auto keys = core::new_unlocked_keys(kMlsUser, kMlsAccountSeed);
    auto stored =
        run(store_pin_protected_keys(entries, state().runtime().blocking_pool(), keys, core::SecretText(kLinkPin), kTinyCosts));
    ASSERT_TRUE(stored) << stored.error().display();
    const auto dir = dir_ / "new-device";
    std::filesystem::create_directories(dir);
    new_device_ = Session::open(state().config(), state().process_handle(), dir);
  }
  void TearDown() override {
    new_device_.reset();
    MlsTestbedTest::TearDown();
  }

  std::shared_ptr<core::AppState> fresh() { return new_device_->state_handle(); }
  core::AppState& fresh_state() { return new_device_->state(); }

  // The text the interface would show for a failure.
  template <class T>
  static std::string error_text(const core::CoreResult<T>& result) {
    return result ? std::string("ok") : core::core_error_to_string(result.error());
  }

  std::size_t requests_to(std::string_view path) { return bodies_sent_to(path).size(); }

  std::shared_ptr<Session> new_device_;
};

}  // namespace venlox::engine::testing
