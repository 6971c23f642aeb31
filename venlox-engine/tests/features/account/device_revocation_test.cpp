// The account's devices against the in-process testbed: the list with this device marked,
// revoking another device (what the service then refuses, the event with its readable
// name, the inbox notice) and every refusal, and how a revoked device learns it.
#include <chrono>
#include <thread>

#include "../../support/device_cert_fixture.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/current_device.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/engine/account/devices.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

using testing::kDevice;
using testing::kUser;

constexpr const char* kLaptop = "01J0LAPTOP0000000000000000";

// Both devices belong to kUser: this one, certified through the base fixture, and a laptop that
// exists just as a record in the testbed. Server state is touched inside on_server_thread, away
// from the test's own thread.
class DeviceRevocation : public testing::DeviceCert {
 protected:
  // The base SetUp comes first, since certify() and the seeding use what it prepares. The laptop
  // gets no last-seen time, hence the null in the listing; its registered_at comes back as
  // created_at.
  void SetUp() override {
    DeviceCert::SetUp();
    certify();
    testbed_.on_server_thread([&](testbed::Server& s) {
      testbed::DsDevice& laptop = s.state().ds.devices[{kUser, kLaptop}];
      laptop.name = "ada-laptop (linux)";
      laptop.registered_at = "2026-03-01T10:00:00Z";
      laptop.mldsa_public_key = testing::public_key_of(crypto::Bytes(32, 9));
    });
  }
  std::vector<nlohmann::ordered_json> events() {
    std::vector<nlohmann::ordered_json> out;
    testbed_.on_server_thread([&](testbed::Server& s) { out = s.state().ds.security_events; });
    return out;
  }
  // The relay posts start in the background; waits a bounded while for the first.
  std::vector<nlohmann::ordered_json> sent_data() {
    std::vector<nlohmann::ordered_json> out;
    // At most 300 rounds of 10 ms, about 3 seconds. If no notice arrives, the empty vector makes
    // the caller's size check fail instead of leaving the test hanging. It does not wait for
    // further posts after the first.
    for (int i = 0; i < 300 && out.empty(); ++i) {
      testbed_.on_server_thread([&](testbed::Server& s) { out = s.state().ds.sent_data; });
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  bool laptop_revoked() {
    bool revoked = false;
    testbed_.on_server_thread([&](testbed::Server& s) { revoked = s.state().ds.devices[{kUser, kLaptop}].revoked; });
    return revoked;
  }
};

TEST_F(DeviceRevocation, TheListMarksThisDeviceAndRevokingAnotherTellsTheServiceAndTheAccount) {
  auto listed = run(list_user_devices(handle(), kUser));
  ASSERT_TRUE(listed) << listed.error().display();
  const auto json = device_list_json(*listed);
  ASSERT_EQ(json.size(), 2u) << json.dump();
  EXPECT_EQ(json[0]["device_id"], kDevice);
  EXPECT_EQ(json[0]["is_current"], true);
  EXPECT_EQ(json[1]["device_id"], kLaptop);
  EXPECT_EQ(json[1]["is_current"], false);
  EXPECT_EQ(json[1]["device_name"], "ada-laptop (linux)");
  EXPECT_EQ(json[1]["created_at"], "2026-03-01T10:00:00Z");
  EXPECT_TRUE(json[1]["last_seen"].is_null()) << "a missing time is null, not empty";

  auto revoked = run(revoke_device(handle(), kUser, kLaptop));
  ASSERT_TRUE(revoked) << revoked.error().display();
  EXPECT_TRUE(laptop_revoked());
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["event"]["kind"], "device_revoked");
  EXPECT_EQ(recorded[0]["event"]["device_id"], kLaptop);
  // The stored name "ada-laptop (linux)" ends in a platform marker, so the event carries "Linux
  // desktop" and not the name the laptop was registered with.
  EXPECT_EQ(recorded[0]["event"]["metadata"], "name=Linux desktop");
  const auto notices = sent_data();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["room"], std::string("inbox-") + kUser);
  EXPECT_EQ(notices[0]["payload"], nlohmann::ordered_json({{"type", "device_revoked"}}));

  auto after = run(list_user_devices(handle(), kUser));
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_EQ(after->size(), 1u) << "revoked devices are left out";
  EXPECT_EQ((*after)[0].device_id, kDevice);

  auto again = run(revoke_device(handle(), kUser, kLaptop));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), kDeviceNotFoundForUser);
  EXPECT_EQ(events().size(), 1u) << "no event for a device the service no longer knows";
}

TEST_F(DeviceRevocation, TheCurrentDeviceIsNeverRevokedFromHere) {
  auto refused = run(revoke_device(handle(), kUser, kDevice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "cannot revoke the current device \u2014 log out instead");
  EXPECT_EQ(requests_to("/v1/devices/revoke"), 0u);
  // An id that differs only in letter case is another device (and an unknown one here).
  std::string lower(kDevice);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto other = run(revoke_device(handle(), kUser, lower));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), kDeviceNotFoundForUser);
  // The lowercased id does not match the current one, so it passes the local check and the count
  // goes from 0 to 1; this refusal comes after the service was asked.
  EXPECT_EQ(requests_to("/v1/devices/revoke"), 1u);
}

TEST_F(DeviceRevocation, ADeviceRevokedElsewhereLearnsItFromTheService) {
  ASSERT_TRUE(record_signed_in_account(state(), kUser, "ada")) << "the account is the active one";
  auto registered = run(is_current_device_registered(handle(), kUser));
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_TRUE(*registered);
  EXPECT_FALSE(run(core::is_current_device_revoked(handle())));

  testbed_.on_server_thread([&](testbed::Server& s) {
    auto& device = s.state().ds.devices[{kUser, kDevice}];
    device.revoked = true;
    device.revoked_at = "2026-03-02T10:00:00Z";
  });
  // The revocation was set directly in the server's state, so this listing is the client's first
  // contact with it. The failed call also leaves the local marker checked below.
  auto listed = run(list_user_devices(handle(), kUser));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), core::CoreError::Kind::DeviceRevoked);
  EXPECT_TRUE(core::is_device_revoked(state(), kUser, kDevice)) << "the refusal is remembered";
  // For a revoked device this question still succeeds and answers false; it does not pass on the
  // DeviceRevoked error that the listing gives.
  auto now_registered = run(is_current_device_registered(handle(), kUser));
  ASSERT_TRUE(now_registered) << now_registered.error().display();
  EXPECT_FALSE(*now_registered);
}

// A device removed while it was not looking knows it the first time it is asked, without a
// failed call first, and every later run knows it before it sends anything; signing out
// forgets it.
TEST_F(DeviceRevocation, ARemovedDeviceKnowsItWhenAskedAndInEveryLaterRunUntilItSignsOut) {
  ASSERT_TRUE(record_signed_in_account(state(), kUser, "ada")) << "the account is the active one";
  // core and engine both have a function of this name, so the qualifier matters: the engine one
  // asks the service, as the change from false to true below shows.
  EXPECT_FALSE(run(engine::is_current_device_revoked(handle()))) << "a registered device is not removed";
  testbed_.on_server_thread([&](testbed::Server& s) {
    auto& device = s.state().ds.devices[{kUser, kDevice}];
    device.revoked = true;
    device.revoked_at = "2026-03-02T10:00:00Z";
  });
  EXPECT_FALSE(core::is_device_revoked(state(), kUser, kDevice)) << "nothing seen yet";
  EXPECT_TRUE(run(engine::is_current_device_revoked(handle()))) << "asking the service shows the removal";
  EXPECT_TRUE(core::is_device_revoked(state(), kUser, kDevice));

  // A later run of the program on the same folder.
  const auto later = [&] {
    // Builds a new state over the same process handle and a copy of the same paths, so what it
    // knows about the removal must come from what the earlier state left there, not from that
    // state's own members.
    core::AppConfig config;
    config.api_url = testbed_.https_url("");
    auto fresh =
        core::AppState::create(config, state().process_handle(), std::make_shared<core::DataPaths>(state().paths()));
    set_up_session(*fresh);
    run(fresh->ds().device_id.set(std::string(kDevice)));
    return fresh;
  };
  auto next_run = later();
  // Taken before the two calls below, so the equality at the end covers both: neither the engine's
  // question nor the direct read adds a request.
  const auto asked = requests_to("/v1/read/devices");
  EXPECT_TRUE(run(engine::is_current_device_revoked(next_run)));
  auto refused = run(core::ds_read_devices(next_run, core::DevicesQuery{.user_id = kUser}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::CoreError::Kind::DeviceRevoked);
  EXPECT_EQ(requests_to("/v1/read/devices"), asked) << "refused before anything is sent";

  // The check after this opens yet another state, since asking next_run again would show just that
  // its own copy was cleared.
  core::clear_revoked_device_marker(*next_run);
  EXPECT_FALSE(core::is_device_revoked(*later(), kUser, kDevice)) << "signed out: forgotten for good";
}

// The service answers this device's signed request with the account's devices, and this
// one is not among them: removed, and recorded so, for the active account only.
TEST_F(DeviceRevocation, AListOfTheActiveAccountWithoutThisDeviceRecordsItRemoved) {
  ASSERT_TRUE(record_signed_in_account(state(), kUser, "ada"));
  struct Case {
    const char* asked_for;
    bool recorded;
  };
  // The order matters: the cases share one state and a recorded marker stays, so kUser must come
  // last. Run first, it would leave the marker set, and the other account's case would find true
  // where false is expected.
  for (const Case c : {Case{"u-someone-else", false}, Case{kUser, true}}) {
    SCOPED_TRACE(c.asked_for);
    testbed_.on_server_thread([](testbed::Server& s) {
      // The device is not revoked on the server here; a successful answer with an empty list is
      // the whole evidence. The override is good for one answer, so every pass adds its own.
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = "/v1/read/devices",
                                              .uses_left = 1,
                                              .status = 200,
                                              .body = R"({"devices":[]})"});
    });
    auto registered = run(is_current_device_registered(handle(), c.asked_for));
    ASSERT_TRUE(registered) << registered.error().display();
    EXPECT_FALSE(*registered);
    EXPECT_EQ(core::is_device_revoked(state(), kUser, kDevice), c.recorded);
    EXPECT_EQ(run(core::is_current_device_revoked(handle())), c.recorded);
  }
}

// The marker must close the name, be in lower case and have something before it: "x(macos)" needs
// no space, while "(linux)" alone, "(Linux)" and a marker followed by " old" leave the name as it
// is.
TEST(FriendlyDeviceName, APlatformMarkerEndingTheNameReadsAsThePlatform) {
  const std::pair<const char*, const char*> cases[] = {
      {"ada-laptop (linux)", "Linux desktop"},
      {"x(macos)", "macOS desktop"},
      {"Work PC (windows)", "Windows desktop"},
      {"phone (ios)", "iOS device"},
      {"tablet (android)", "Android device"},
      {"(linux)", "(linux)"},
      {"ada-laptop (Linux)", "ada-laptop (Linux)"},
      {"ada-laptop (linux) old", "ada-laptop (linux) old"},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(friendly_device_name(name), expected) << name;
}

TEST(DeviceListJson, EachDeviceIsWrittenInItsKeyOrder) {
  const std::vector<DeviceListItem> devices = {
      {.device_id = "d1", .device_name = "ada (linux)", .created_at = "t1", .last_seen = "t2", .is_current = true},
      {.device_id = "d2"}};
  // The first literal needs the j delimiter because its text has )" after linux, which would end a
  // plain raw string. The whole text is compared, so key order counts, and d2 shows unset fields
  // written as null, not dropped.
  EXPECT_EQ(device_list_json(devices).dump(),
            R"j([{"device_id":"d1","device_name":"ada (linux)","created_at":"t1","last_seen":"t2","is_current":true},)j"
            R"({"device_id":"d2","device_name":null,"created_at":null,"last_seen":null,"is_current":false}])");
}

}  // namespace
}  // namespace venlox::engine
