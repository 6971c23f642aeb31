// A send while the overlay runs, against the in-process testbed: strict with no relay to use
// (none configured, or the one named answers no dial) ends at once with the reason and leaves
// the message in the outbox as failed, with nothing posted and no retry waited for; prefer
// with that relay goes direct, delivers, and its route says it went direct and why.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "../../support/outbox_send_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/overlay_route.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"
#include "venlox/engine/overlay/overlay_start.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;

// A loopback UDP port that was bound and let go: a dial there is answered that nothing listens.
std::string silent_loopback_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
}

struct RelayCase {
  const char* name;
  bool relay_named;  // a fixed relay where nothing listens; else none configured
};

class OverlaySend : public OutboxSendTest, public ::testing::WithParamInterface<RelayCase> {
 protected:
  core::AppConfig session_config() override {
    auto config = OutboxSendTest::session_config();
    if (GetParam().relay_named) {
      config.overlay_relay = silent_loopback_address();
      config.overlay_relay_cert = api::base64_encode(crypto::Bytes(64, 0x30));
    }
    return config;
  }
  void start(const std::string& mode) {
    overlay::set_overlay_start_options(state(), overlay::OverlayStartOptions{.dial_timeout = 1s});
    auto applied = run(overlay::set_overlay_mode(handle(), mode));
    ASSERT_TRUE(applied) << applied.error().display();
  }
};

TEST_P(OverlaySend, StrictWithoutAUsableRelayRefusesTheSendAtOnceWithItsReason) {
  start("strict");
  if (HasFatalFailure()) return;
  const std::string id = "01HZY3K8Q4W5E6R7T8Y9ZABCF0";
  const auto posts_before = posts();
  const auto waits_before = retry_waits().size();
  auto refused = send(request("through a relay or not at all", id));
  ASSERT_FALSE(refused);
  const std::string text = refused.error().display();
  EXPECT_NE(text.find("the overlay is in strict mode and no relay circuit is up, so the message would have to go "
                      "direct \u2014 it waits in the outbox instead ("),
            std::string::npos)
      << text;
  if (GetParam().relay_named) {
    const auto report = core::route_report(core::overlay_route(state()));
    EXPECT_EQ(report.circuit_up, std::optional<bool>(false));
    ASSERT_FALSE(report.last_failure.empty());
    EXPECT_NE(text.find(report.last_failure), std::string::npos) << text;
    EXPECT_EQ(report.went_direct, 0u) << "strict never goes direct";
  } else {
    EXPECT_NE(text.find("(no relay directory is configured)"), std::string::npos) << text;
  }
  EXPECT_EQ(posts(), posts_before) << "nothing left the device";
  EXPECT_EQ(retry_waits().size(), waits_before) << "no retry was waited for";
  EXPECT_EQ(send_state(id), "failed") << "the message stays in the outbox";
  EXPECT_EQ(log_count("trying again in"), 0u);
}

TEST_P(OverlaySend, PreferWithoutAUsableRelayGoesDirectAndSaysSo) {
  start("prefer");
  if (HasFatalFailure()) return;
  const std::string id = "01HZY3K8Q4W5E6R7T8Y9ZABCF1";
  const auto posts_before = posts();
  auto sent = send(request("direct when no relay answers", id));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(send_state(id), "delivered");
  EXPECT_EQ(posts(), posts_before + 1);
  const auto report = core::route_report(core::overlay_route(state()));
  EXPECT_GE(report.went_direct, 1u);
  EXPECT_FALSE(report.went_direct_reason.empty());
  EXPECT_EQ(report.circuits_opened, 0u);
  // The log keeps the line (addresses in it are redacted), with the reason: none configured,
  // or the named relay's port answering that nothing listens there.
  EXPECT_GE(log_count(GetParam().relay_named ? "[overlay] prefer went direct: relay "
                                             : "[overlay] prefer went direct: overlay: no relay endpoint"),
            1u);
  if (GetParam().relay_named) {
    EXPECT_NE(report.went_direct_reason.find("handshake failed: connection refused"), std::string::npos)
        << report.went_direct_reason;
  }
  EXPECT_EQ(report.unusable.has_value(), !GetParam().relay_named);
}

INSTANTIATE_TEST_SUITE_P(Relays, OverlaySend,
                         ::testing::Values(RelayCase{"none_configured", false}, RelayCase{"none_reachable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace venlox::engine::testing
