// A new device without a code signs in through a device offer against the testbed: it
// shows the offer code, polls until a signed-in device of u1 accepts it (the testbed's
// control stands in for the scanning phone), signs in with the session it receives and
// files its enrollment request with the keys the offer code showed.
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/device_link_fixture.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::engine::testing {
namespace {

namespace flow = enrollment;

class device_offer_test : public TwoDeviceTest {
 protected:
  flow::ShownCode offer(std::optional<std::string> name = kNewDeviceName) {
    auto created = run(flow::create_device_offer(fresh(), std::move(name)));
    EXPECT_TRUE(created) << created.error().display();
    return created ? *created : flow::ShownCode{};
  }
  std::string await(const std::string& link_id) {
    auto outcome = run(flow::await_device_offer(fresh(), link_id, fast()));
    return outcome ? flow::offer_outcome_json(*outcome).dump() : core::core_error_to_string(outcome.error());
  }
  static flow::OfferWaitPolicy fast() {
    return flow::OfferWaitPolicy{.first_pause = std::chrono::milliseconds(20),
                                 .max_pause = std::chrono::milliseconds(40),
                                 .grace = std::chrono::seconds(5)};
  }
  void accept(const std::string& link_id) {
    on_world([&](testbed::DsWorld& w) {
      auto& o = w.offers.at(link_id);
      o.accepted_by = kMlsUser;
      o.session_token = "offer-session-" + link_id.substr(0, 8);
      o.session_expires_at = 4102444800;
      w.sessions[*o.session_token] = kMlsUser;
      w.session_devices[*o.session_token] = o.device_id;
    });
  }
  std::optional<std::string> kept_offer() {
    return run([](core::AppState& s) -> boost::asio::awaitable<std::optional<std::string>> {
      auto& slot = s.account().pending_device_offer;
      auto guard = co_await slot.mutex.lock();
      if (!slot.value) co_return std::nullopt;
      co_return slot.value->link_id;
    }(fresh_state()));
  }
  // The service allows five offers a minute; tests that make more move the earlier ones back.
  void age_offers() {
    on_world([](testbed::DsWorld& w) {
      for (auto& [id, o] : w.offers) o.created_at_unix -= 60;
    });
  }
  // The bound link id and the size of the offer key, when an offer key is bound.
  std::optional<std::pair<std::string, std::size_t>> offer_binding() {
    return run([](core::AppState& s) -> boost::asio::awaitable<std::optional<std::pair<std::string, std::size_t>>> {
      auto& slot = s.account().link_binding;
      auto guard = co_await slot.mutex.lock();
      if (!slot.value) co_return std::nullopt;
      const auto* offer = std::get_if<core::LinkOfferKey>(&slot.value->proof);
      if (!offer) co_return std::nullopt;
      co_return std::pair(slot.value->link_id, offer->requester_secret.size());
    }(fresh_state()));
  }
};

TEST_F(device_offer_test, AnAcceptedOfferSignsInWithTheKeysTheCodeShowed) {
  const auto code = offer();
  ASSERT_EQ(code.link_id.size(), 55u);
  EXPECT_EQ(code.link_id.substr(26, 5), "-PQ1-");
  ASSERT_EQ(code.qr_payload.size(), 114u);
  EXPECT_TRUE(code.qr_payload.starts_with("venlox-link:v2:" + code.link_id + ":"));
  auto x25519 = api::base64url_decode_unpadded(code.qr_payload.substr(71));
  ASSERT_TRUE(x25519);
  EXPECT_EQ(x25519->size(), 32u);

  accept(code.link_id);
  EXPECT_EQ(await(code.link_id).substr(0, 32), R"({"state":"signed_in","profile":{)");
  EXPECT_EQ(kept_offer(), std::nullopt);
  EXPECT_EQ(offer_binding(), std::optional(std::pair(code.link_id, std::size_t{96})));

  // The poll secret proves the verifier the offer registered.
  const auto registered = nlohmann::json::parse(bodies_sent_to("/v1/link/offer").at(0));
  const auto polled = nlohmann::json::parse(bodies_sent_to("/v1/link/poll-offer").at(0));
  EXPECT_EQ(registered["poll_verifier"],
            api::base64_encode(crypto::hash(crypto::HashAlg::Sha256,
                                            *api::base64_decode(polled["poll_secret"].get<std::string>()))));
  EXPECT_EQ(registered["device_name"], kNewDeviceName);

  auto started = run(flow::start_device_enrollment(fresh(), kMlsUser));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->request_id.substr(31), code.link_id.substr(31));
  EXPECT_NE(started->request_id, code.link_id);
  const auto filed = nlohmann::json::parse(bodies_sent_to("/v1/auth/enrollment-request").at(0));
  EXPECT_TRUE(filed["link_tag"].is_null());
  EXPECT_EQ(api::base64_decode(filed["new_device_ephemeral_pub"].get<std::string>()), x25519);
}

TEST_F(device_offer_test, OnlyTheKeptOfferIsPolled) {
  struct Case {
    const char* what;
    std::function<std::string()> act;  // answers the link id to wait for
    std::string want;
    bool polls;
  };
  const Case cases[] = {
      {"a newer offer replaced it",
       [this] {
         auto first = offer();
         offer();
         return first.link_id;
       },
       R"({"state":"expired"})", false},
      {"cancelled",
       [this] {
         auto code = offer();
         run(flow::cancel_device_offer(fresh()));
         return code.link_id;
       },
       R"({"state":"expired"})", false},
      {"the service answers 401",
       [this] {
         auto code = offer();
         answer_once("/v1/link/poll-offer", 401, "{}");
         return code.link_id;
       },
       R"({"state":"expired"})", true},
      {"the service answers 500",
       [this] {
         auto code = offer();
         answer_once("/v1/link/poll-offer", 500, "boom");
         return code.link_id;
       },
       "ds_post /v1/link/poll-offer 500 Internal Server Error: boom", true},
  };
  for (const auto& c : cases) {
    age_offers();
    const std::string link_id = c.act();
    const auto polls = requests_to("/v1/link/poll-offer");
    EXPECT_EQ(await(link_id), c.want) << c.what;
    EXPECT_EQ(requests_to("/v1/link/poll-offer") > polls, c.polls) << c.what;
  }
  // A 401 leaves the kept offer in place.
  age_offers();
  const auto code = offer(std::nullopt);
  EXPECT_TRUE(nlohmann::json::parse(bodies_sent_to("/v1/link/offer").back())["device_name"].is_null());
  answer_once("/v1/link/poll-offer", 401, "{}");
  EXPECT_EQ(await(code.link_id), R"({"state":"expired"})");
  EXPECT_EQ(kept_offer(), code.link_id);
  // A refused offer keeps the earlier one.
  answer_once("/v1/link/offer", 429, "{}");
  auto refused = run(flow::create_device_offer(fresh(), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::core_error_to_string(refused.error()),
            "core_error:link_offer_limit: Too many sign-in codes. Wait a minute and try again.");
  EXPECT_EQ(kept_offer(), code.link_id);
}

TEST_F(device_offer_test, AnOfferPastItsExpiryStopsWaiting) {
  // The service's clock runs 400 s behind: the offer it states ends 100 s before our now,
  // while the service itself still answers "no session yet".
  testbed_.on_server_thread([](testbed::Server& s) { s.state().clock.offset = std::chrono::seconds(-400); });
  const auto code = offer();
  EXPECT_EQ(await(code.link_id), R"({"state":"expired"})");
  EXPECT_EQ(requests_to("/v1/link/poll-offer"), 1u);
}

TEST_F(device_offer_test, ASessionForAReplacedOfferIsLeftUnused) {
  const auto first = offer();
  accept(first.link_id);
  // The poll is held at the service while a newer offer replaces the first one here.
  testbed_.on_server_thread([](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::delay,
                                            .path = "/v1/link/poll-offer",
                                            .uses_left = 1,
                                            .delay = std::chrono::milliseconds(800)});
  });
  auto waiting = boost::asio::co_spawn(runtime_.executor(), flow::await_device_offer(fresh(), first.link_id, fast()),
                                       boost::asio::use_future);
  // The newer offer comes only once the poll is held at the service (the delay is taken).
  bool poll_held = false;
  for (int spins = 0; !poll_held && spins < 2000; ++spins) {
    testbed_.on_server_thread(
        [&](testbed::Server& s) { poll_held = !s.state().controls.pending(testbed::ControlKind::delay); });
    if (!poll_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(poll_held) << "the poll never reached the service";
  const auto second = offer();
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->signed_in);
  EXPECT_EQ(kept_offer(), second.link_id);
  EXPECT_EQ(offer_binding(), std::nullopt);
  EXPECT_EQ(requests_to("/v1/auth/register-device"), 1u);  // d1's own, from the fixture
  EXPECT_EQ(requests_to("/v1/link/poll-offer"), 1u) << "the held poll answered, and nothing polled again";
}

}  // namespace
}  // namespace venlox::engine::testing
