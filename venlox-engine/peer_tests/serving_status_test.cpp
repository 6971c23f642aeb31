// Relay serving's setting and status: the rule from setting and machine to state and hold,
// the status's JSON form, the setting's reader in both forms, and the engine's apply over
// network and power trees written for each case, with the events its notifier hears.
#include <gtest/gtest.h>

#include "peer_engine_fixture.hpp"

namespace venlox::engine::peer {
namespace {

using ST = ServingState;
using HR = HoldReason;

TEST(ServingStatus, TheFirstMatchingRuleGivesStateAndHold) {
  const std::optional<bool> yes = true, no = false, unknown = std::nullopt;
  struct Case {
    const char* name;
    RelayServingConfig config;
    Tristate on_wifi, on_power, online;
    bool serving_now;
    ST state;
    std::optional<HR> hold;
    bool must_run;
  };
  const RelayServingConfig on{.enabled = true};
  const RelayServingConfig unlimited{.enabled = true, .wifi_only = false, .power_only = false};
  const Case cases[] = {
      {"off", {}, yes, yes, yes, true, ST::off, std::nullopt, false},
      {"offline beats both limits", on, no, no, no, false, ST::waiting, HR::offline, false},
      {"offline without limits", unlimited, yes, yes, no, false, ST::waiting, HR::offline, false},
      {"metered", on, no, yes, yes, false, ST::waiting, HR::metered_network, false},
      {"unknown network with the limit", on, unknown, yes, yes, false, ST::waiting, HR::metered_network, false},
      {"metered beats battery", on, no, no, yes, false, ST::waiting, HR::metered_network, false},
      {"battery", on, yes, no, yes, false, ST::waiting, HR::on_battery, false},
      {"unknown power with the limit", on, yes, unknown, yes, false, ST::waiting, HR::on_battery, false},
      {"limits off", unlimited, no, no, yes, false, ST::waiting, HR::no_inbound_path, true},
      {"unknown online does not hold back", on, yes, yes, unknown, false, ST::waiting, HR::no_inbound_path, true},
      {"a park acknowledged", on, yes, yes, yes, true, ST::serving, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [state, hold] = serving_status(c.config, c.on_wifi, c.on_power, c.online, c.serving_now);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(hold, c.hold);
    EXPECT_EQ(node_must_run(c.config, c.on_wifi, c.on_power, c.online), c.must_run);
  }
}

TEST(ServingStatus, TheJsonFormHasItsKeysInOrderWithoutBlanks) {
  EXPECT_EQ(write_relay_serving_status({}),
            R"({"config":{"enabled":false,"wifi_only":true,"power_only":true},"state":"off","hold":null,)"
            R"("on_wifi":null,"on_power":null,"active_circuits":0,"bytes_forwarded":0})");
  const RelayServingStatus busy{.config = {.enabled = true, .wifi_only = false, .power_only = true},
                                .state = ST::waiting,
                                .hold = HR::no_inbound_path,
                                .on_wifi = false,
                                .on_power = true,
                                .active_circuits = 4294967295u,
                                .bytes_forwarded = 18446744073709551615ull};
  EXPECT_EQ(write_relay_serving_status(busy),
            R"({"config":{"enabled":true,"wifi_only":false,"power_only":true},"state":"waiting",)"
            R"("hold":"no_inbound_path","on_wifi":false,"on_power":true,"active_circuits":4294967295,)"
            R"("bytes_forwarded":18446744073709551615})");
  for (auto [state, text] : {std::pair{ST::serving, "serving"}, {ST::unsupported, "unsupported"}})
    EXPECT_EQ(serving_state_text(state), text);
  for (auto [hold, text] : {std::pair{HR::metered_network, "metered_network"}, {HR::on_battery, "on_battery"},
                            {HR::offline, "offline"}})
    EXPECT_EQ(hold_reason_text(hold), text);
}

TEST(ServingStatus, TheSettingIsReadAsAnObjectOrAnArrayAndAnythingElseIsRefused) {
  struct Case {
    const char* text;
    std::optional<RelayServingConfig> read;  // none: refused
    std::string refusal;
  };
  const Case cases[] = {
      {"{}", RelayServingConfig{}, ""},
      {R"({"enabled":true})", RelayServingConfig{.enabled = true}, ""},
      {R"({"enabled":true,"wifi_only":false,"power_only":false,"other":"kept out"})",
       RelayServingConfig{.enabled = true, .wifi_only = false, .power_only = false}, ""},
      {"[]", RelayServingConfig{}, ""},
      {"[true,false]", RelayServingConfig{.enabled = true, .wifi_only = false}, ""},
      {"[true,false,false]", RelayServingConfig{.enabled = true, .wifi_only = false, .power_only = false}, ""},
      {"[true,false,false,true]", std::nullopt, "invalid length 4"},
      {R"({"enabled":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":true,"enabled":false})", std::nullopt, "duplicate field `enabled`"},
      {R"({"power_only":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {"[1]", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"true", std::nullopt, "expected struct RelayServingConfig"},
      {"null", std::nullopt, "expected struct RelayServingConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = api::parse_json(c.text);
    ASSERT_TRUE(doc);
    auto read = read_relay_serving_config(doc->root());
    ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(*read, *c.read);
    } else {
      EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
    }
  }
}

TEST_F(PeerEngineApply, TheDefaultIsOffAndAnUnchangedApplyTellsNobody) {
  machine({.route = "enp3s0"});
  const auto first = apply(std::nullopt);
  EXPECT_EQ(write_relay_serving_status(first),
            R"({"config":{"enabled":false,"wifi_only":true,"power_only":true},"state":"off","hold":null,)"
            R"("on_wifi":true,"on_power":true,"active_circuits":0,"bytes_forwarded":0})");
  EXPECT_EQ(apply(std::nullopt), first);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], first);
  EXPECT_EQ(last_status(*engine_), first);
}

TEST_F(PeerEngineApply, TheMachineDecidesTheHoldAndEveryChangeIsOneEvent) {
  using Supplies = std::map<std::string, std::pair<std::string, std::string>>;
  const RelayServingConfig on{.enabled = true};
  struct Case {
    const char* name;
    Machine machine;
    RelayServingConfig config;
    std::string status;  // "<state> <hold or null> <on_wifi> <on_power>"
  };
  const Case cases[] = {
      {"wired, mains: the node cannot park yet", {.route = "enp3s0"}, on, "waiting no_inbound_path true true"},
      {"a modem", {.route = "wwan0"}, on, "waiting metered_network false true"},
      {"a tunnel with the limit", {.route = "tun0"}, on, "waiting metered_network null true"},
      {"a tunnel without it", {.route = "tun0"}, {.enabled = true, .wifi_only = false},
       "waiting no_inbound_path null true"},
      {"a wireless modem name", {.route = "wwan1", .wireless = true}, on, "waiting no_inbound_path true true"},
      {"no default route", {.route = ""}, {.enabled = true, .wifi_only = false, .power_only = false},
       "waiting offline null true"},
      {"on battery", {.route = "eth0", .power = Supplies{{"BAT0", {"Battery", "1"}}, {"AC", {"Mains", "0"}}}}, on,
       "waiting on_battery true false"},
      {"the same laptop on mains", {.route = "eth0", .power = Supplies{{"BAT0", {"Battery", "1"}}, {"AC", {"Mains", "1"}}}},
       on, "waiting no_inbound_path true true"},
      {"no power-supply folder", {.route = "eth0", .power = std::nullopt}, on, "waiting on_battery true null"},
      {"switched off", {.route = "eth0"}, {}, "off null true true"},
  };
  const auto text = [](Tristate t) { return t ? (*t ? "true" : "false") : "null"; };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine(c.machine);
    const auto status = apply(c.config);
    EXPECT_EQ(status.config, c.config);
    EXPECT_EQ(fmt::format("{} {} {} {}", serving_state_text(status.state),
                          status.hold ? hold_reason_text(*status.hold) : "null", text(status.on_wifi),
                          text(status.on_power)),
              c.status);
    const auto heard = events();
    ASSERT_EQ(heard.size(), seen + 1) << "one event per changed status";
    EXPECT_EQ(heard.back(), status);
    seen = heard.size();
    EXPECT_EQ(apply(std::nullopt), status) << "the stored setting applies again";
    EXPECT_EQ(events().size(), seen);
  }
}

TEST_F(PeerEngineApply, ACircuitCountChangeIsAnEventAndTrafficAloneIsNot) {
  machine({.route = "enp3s0"});
  apply(RelayServingConfig{.enabled = true});
  const auto before = events().size();
  engine_->stats->bytes_forwarded += 4096;
  const auto grown = apply(std::nullopt);
  EXPECT_EQ(grown.bytes_forwarded, 4096u);
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(last_status(*engine_)->bytes_forwarded, 4096u) << "stored even when nobody is told";
  engine_->stats->active_circuits += 1;
  EXPECT_EQ(apply(std::nullopt).active_circuits, 1u);
  ASSERT_EQ(events().size(), before + 1);
  EXPECT_EQ(events().back().active_circuits, 1u);
}

TEST_F(PeerEngineApply, ANotifierErrorIsLoggedAndTheStatusStillStored) {
  machine({.route = "enp3s0"});
  install_status_notifier(*engine_, 
      [](const RelayServingStatus&) -> std::expected<void, std::string> { return std::unexpected("no window"); });
  const auto status = apply(RelayServingConfig{.enabled = true});
  EXPECT_EQ(last_status(*engine_), status);
}

TEST(PeerEngineSlot, EachProcessContextHasItsOwnEngineCreatedOnce) {
  core::Runtime runtime(2, 1);
  core::ProcessContext one(runtime), two(runtime);
  auto first = ensure_peer_engine(one);
  EXPECT_EQ(ensure_peer_engine(one), first);
  EXPECT_NE(ensure_peer_engine(two), first);
}

}  // namespace
}  // namespace venlox::engine::peer
