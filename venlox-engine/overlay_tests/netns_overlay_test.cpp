// The overlay end to end inside the relays' network namespace: a signed-in session whose
// server is the in-process testbed, four relay programs listed in a testbed program's signed
// directory, and the session's requests through the shim and real circuits. Strict sends go
// through listed relays with two guards pinned; with every relay killed strict fails and
// prefer goes direct; a revoked guard's pin is replaced at the next connect; a list below the
// anchor's seq shuts every relay out; a directory that fails at start leaves the overlay
// fail-closed until a refresh finds it again.
#include <gtest/gtest.h>

#include "condition_wait.hpp"
#include "relay_fleet.hpp"
#include "namespace_probe.hpp"
#include "scratch_dir.hpp"
#include "support/device_cert_fixture.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"
#include "venlox/engine/overlay/overlay_start.hpp"

namespace venlox::engine::overlay {
namespace {

using venlox::testing::wait_until;

class OverlayWorld : public engine::testing::DeviceCert {
 protected:
  void SetUp() override {
    if (!venlox::testing::relay_namespace_addresses()) GTEST_SKIP() << "needs 198.18.0.1-16 on lo: run under testsupport/in_netns.sh";
    root_ = venlox::testing::scratch_dir("overlay-ns", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    directory_host_.emplace(VENLOX_TESTBED_PROGRAM, root_ / "directory-host");
    fleet_.emplace(VENLOX_RELAY_PROGRAM, root_ / "relays");
    ASSERT_EQ(fleet_->start_four_listed(*directory_host_).status, 200);
    ASSERT_TRUE(core::open_diagnostics_log(root_ / "logs"));
    DeviceCert::SetUp();
    // The relay identity is signed by the account key on the spot: the account is unlocked.
    unlock(engine::testing::kAccountSeed);
    // A dead relay costs a dial time-out per candidate: short ones keep prefer's fallback
    // within the HTTP client's own connect time-out.
    set_overlay_start_options(state(), OverlayStartOptions{.refresh_spacing = std::chrono::milliseconds(100),
                                                           .dial_timeout = std::chrono::milliseconds(1500),
                                                           .on_holder = [this](auto holder) { holder_ = holder; }});
  }
  void TearDown() override {
    if (fleet_) fleet_.reset();
    directory_host_.reset();
    // The session's own end closes its databases and removes its folder.
    DeviceCert::TearDown();
  }
  void adjust_config(core::AppConfig& config) override {
    // The query tells the session's fetches from the relays' own in the directory host's log.
    config.relay_directory_url = directory_host_->directory_url() + "?from=session";
    config.relay_directory_key = directory_host_->relay_directory_key();
  }

  std::string apply(const char* mode) {
    auto applied = run(set_overlay_mode(handle(), mode));
    return applied ? "null" : applied.error().display();
  }
  // One delivery-service call through whatever route the session has: a device registered
  // under the seeded session, a new one each time.
  std::string register_device() {
    const std::string device = fmt::format("01J0DEVICE00000000000000{:02}", ++devices_);
    auto registered = run(core::ds_register_device(handle(), core::SecretText(engine::testing::kSession),
                                                   core::RegisterDeviceRequest{device, "Linux desktop"}));
    return registered ? "ok" : registered.error().display();
  }
  // Registers until one answers "ok", for changes a refresh or a relay's own pass brings.
  bool eventually_ok() {
    std::string last;
    const bool ok = wait_until([&] { return (last = register_device()) == "ok"; }, std::chrono::seconds(60));
    if (!ok) ADD_FAILURE() << "last answer: " << last;
    return ok;
  }
  GuardFile pins() {
    auto text = core::read_file_text(state().paths().server_data_dir() / "overlay-guards.json");
    auto parsed = text ? parse_guard_file(*text) : std::unexpected(api::JsonError{});
    return parsed ? *parsed : GuardFile{};
  }
  int stat_of(std::size_t relay, const char* counter) {
    const auto stats = fleet_->stats(relay);
    return stats && stats->contains(counter) ? (*stats)[counter].get<int>() : 0;
  }
  std::uint16_t ds_port() {
    const std::string url = testbed_.https_url("");
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // A relay writes its counters at most once a second: the sum once it has reached `at_least`.
  int settled_sum(const char* counter, int at_least) {
    int sum = 0;
    wait_until([&] {
      sum = 0;
      for (std::size_t i = 0; i < fleet_->size(); ++i) sum += stat_of(i, counter);
      return sum >= at_least;
    });
    return sum;
  }
  std::optional<std::size_t> relay_at(const std::string& addr) {
    for (std::size_t i = 0; i < fleet_->size(); ++i) {
      if (fleet_->node(i).addr == addr) return i;
    }
    return std::nullopt;
  }
  std::string diagnostics() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "logs")) {
      if (auto text = core::read_file_text(entry.path())) all += *text;
    }
    return all;
  }
  void refresh() {
    ASSERT_TRUE(holder_);
    holder_->refresh_signal().raise();
  }

  std::filesystem::path root_;
  std::optional<venlox::testing::TestbedProgram> directory_host_;
  std::optional<venlox::testing::RelayFleet> fleet_;
  std::shared_ptr<ConnectorHolder> holder_;
  int devices_ = 0;
};

using NetnsOverlayStrict = OverlayWorld;

TEST_F(NetnsOverlayStrict, RequestsTravelListedRelaysAndPinTwoGuards) {
  ASSERT_EQ(apply("strict"), "null");
  EXPECT_EQ(get_overlay_mode(state()), "strict");
  ASSERT_TRUE(eventually_ok());
  EXPECT_EQ(register_device(), "ok");

  // The HTTP client keeps its connection to the shim, so both requests ride one circuit.
  EXPECT_GE(settled_sum("exits", 1), 1) << "the request leaves the overlay at an exit relay";
  EXPECT_GE(settled_sum("extends", 1), 1) << "four admitted relays give guard-and-exit paths";
  const GuardFile guards = pins();
  ASSERT_EQ(guards.guards.size(), 2u);
  for (const auto& pin : guards.guards) {
    auto relay = relay_at(pin.addr);
    ASSERT_TRUE(relay) << pin.addr << " is not a listed relay";
    EXPECT_EQ(pin.cert_sha256_b64, fleet_->node(*relay).cert_sha256_b64);
  }

  // The same mode again and a swap to prefer fetch nothing: the directory host sees no request.
  const auto fetches = [&] {
    const auto log = directory_host_->get("/_test/requests");
    const auto doc = nlohmann::json::parse(log.body, nullptr, false);
    int count = 0;
    for (const auto& request : doc.is_array() ? doc : nlohmann::json::array()) {
      count += request.value("path", "") == "/relay/directory.json" && request.dump().find("from=session") != std::string::npos;
    }
    return count;
  };
  const int before = fetches();
  EXPECT_GE(before, 1);
  EXPECT_EQ(apply("strict"), "null");
  EXPECT_EQ(fetches(), before) << "the same mode again fetched the directory";
  EXPECT_EQ(apply("PREFER"), "null");
  EXPECT_EQ(get_overlay_mode(state()), "prefer");
  EXPECT_EQ(apply("sideways"), "Config error: invalid overlay mode sideways (expected off | prefer | strict)");
  EXPECT_EQ(fetches(), before);
}

TEST_F(NetnsOverlayStrict, EveryRelayKilledFailsStrictAndPreferGoesDirect) {
  ASSERT_EQ(apply("strict"), "null");
  ASSERT_TRUE(eventually_ok());
  for (std::size_t i = 0; i < 4; ++i) fleet_->kill(i);
  EXPECT_NE(register_device(), "ok") << "strict never goes direct";
  ASSERT_EQ(apply("prefer"), "null");
  // Each of the four dead relays may take its whole dial time first, which on a loaded machine
  // can outlast one request's connect limit: a request within the deadline goes direct.
  EXPECT_TRUE(eventually_ok()) << "prefer falls back to a direct connection";
  ASSERT_EQ(apply("strict"), "null");
  EXPECT_NE(register_device(), "ok") << "the HTTP client's kept connection went on carrying requests direct";
  for (std::size_t i = 0; i < 4; ++i) fleet_->restart(i);
  EXPECT_TRUE(eventually_ok()) << "the relays back, strict requests go through them again";
}

TEST_F(NetnsOverlayStrict, ARevokedGuardLosesItsPinAndItsStreams) {
  ASSERT_EQ(apply("strict"), "null");
  ASSERT_TRUE(eventually_ok());
  const GuardFile before = pins();
  ASSERT_EQ(before.guards.size(), 2u);
  const std::string revoked_addr = before.guards[0].addr;
  const auto revoked = relay_at(revoked_addr);
  ASSERT_TRUE(revoked);
  const nlohmann::json list = nlohmann::json::array({{{"cert_sha256_b64", before.guards[0].cert_sha256_b64}}});
  ASSERT_EQ(directory_host_->post("/_test/relay-revocations", {{"seq", 2}, {"ttl_secs", 3600}, {"revoked", list}}).status,
            200);
  const auto first_pool = holder_->current();
  refresh();
  ASSERT_TRUE(wait_until([&] { return holder_->current() != first_pool; })) << "no refresh came";
  // The next connect (a circuit of its own, as each new connection of the shim gets) replaces
  // the pin in the file.
  auto opened = run(holder_->current()->open("127.0.0.1", ds_port()));
  ASSERT_TRUE(opened) << opened.error();
  opened->reset();
  const GuardFile after = pins();
  ASSERT_EQ(after.guards.size(), 2u);
  EXPECT_NE(after.guards[0].addr, revoked_addr);
  EXPECT_NE(after.guards[1].addr, revoked_addr);
  EXPECT_EQ(after.guards[0], before.guards[1]) << "the other pin survives";
  // Restarted, the revoked relay counts from zero; stopped, it writes its final counts.
  fleet_->restart(*revoked);
  for (int i = 0; i < 4; ++i) {
    auto again = run(holder_->current()->open("127.0.0.1", ds_port()));
    EXPECT_TRUE(again) << (again ? "" : again.error());
  }
  settled_sum("exits", 1);
  ASSERT_EQ(fleet_->stop(*revoked), 0);
  EXPECT_EQ(stat_of(*revoked, "streams"), 0) << "no stream reaches the revoked relay";
}

TEST_F(NetnsOverlayStrict, AListBelowTheAnchorShutsEveryRelayOut) {
  ASSERT_EQ(directory_host_->post("/_test/relay-revocations", {{"seq", 6}, {"ttl_secs", 3600}, {"revoked", nlohmann::json::array()}})
                .status,
            200);
  ASSERT_EQ(fleet_->register_relays(*directory_host_, {0, 1, 2, 3}, {{"anchor", {{"seq", 7}, {"path", "revocations.json"}}}})
                .status,
            200);
  ASSERT_EQ(apply("strict"), "null");
  ASSERT_TRUE(holder_);
  auto opened = run(holder_->current()->open("127.0.0.1", 443));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "overlay: no admissible relay (revocation fail-closed, list required by the directory anchor)");
  EXPECT_NE(register_device(), "ok");
  EXPECT_NE(diagnostics().find("[overlay] revocation list unusable (revocation list rejected: "), std::string::npos);
}

TEST_F(NetnsOverlayStrict, ADirectoryFailingAtStartStaysFailClosedUntilARefresh) {
  ASSERT_EQ(directory_host_->post("/_test/override", {{"path", "/relay/directory.json"}, {"status", 500}, {"body", "down"}}).status,
            200);
  ASSERT_EQ(apply("strict"), "null");
  EXPECT_EQ(get_overlay_mode(state()), "strict");
  EXPECT_NE(diagnostics().find("[overlay] initial directory fetch failed, fail-closed until refresh: directory fetch failed: "),
            std::string::npos);
  EXPECT_NE(register_device(), "ok");
  ASSERT_EQ(directory_host_->post("/_test/reset", nlohmann::json::object()).status, 200);
  refresh();
  EXPECT_TRUE(eventually_ok());
}

}  // namespace
}  // namespace venlox::engine::overlay
