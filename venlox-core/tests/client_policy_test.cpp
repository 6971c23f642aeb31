// The client policy document, version precedence, the policy source and cache, and the
// delivery service's upgrade demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "venlox/api/json.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/server/client_policy.hpp"
#include "venlox/core/state.hpp"
#include "scratch_dir.hpp"

namespace venlox::core {
namespace {

namespace fs = std::filesystem;

// Each test names its own folder, so cache and override files written by one test are not picked
// up by another.
fs::path policy_scratch(const std::string& name) { return venlox::testing::scratch_dir("policy", name); }

// The api_url is deliberately not the default host: that is what makes client_policy_url give the
// dev address and lets resolve_policy_source listen to overrides. UpgradeDemand builds its state
// from this config too, and the demand it records names the same version, 1.19.29.
AppConfig self_hosted_config() {
  AppConfig config;
  config.api_url = "https://chat.example.org";
  config.client_version = "1.19.29";
  config.client_platform = 5;
  return config;
}

// The order of the checks shows in the v2 case: its minimum "bad" would fail as well, yet the
// format error is the one reported. Unknown platforms such as "toaster" and unknown fields are
// accepted, while a repeated key is refused at the top level and inside minimum. The message limit
// is tested on both sides, 500 characters passing and 501 failing.
TEST(ClientPolicy, DocumentChecksInOrder) {
  const struct {
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"v":1})", ""},
      {R"({"v":1,"minimum":{"linux":"1.2.3-rc.1+build.5","toaster":"0.0.1"},"message":null,"extra":[1]})", ""},
      {R"({"v":2,"minimum":{"linux":"bad"}})", "format v2 is not supported (this build reads v1)"},
      {R"({"v":1,"minimum":{"linux":"1.2"}})", "minimum.linux = 1.2 is not a MAJOR.MINOR.PATCH version"},
      {R"({"v":1,"minimum":{"macos":"01.2.3"}})", "minimum.macos = 01.2.3 is not a MAJOR.MINOR.PATCH version"},
      {R"({"v":1,"minimum":{"cli":"1.2.3-"}})", "minimum.cli = 1.2.3- is not a MAJOR.MINOR.PATCH version"},
      {R"({"v":1,"message":")" + std::string(500, 'm') + "\"}", ""},
      {R"({"v":1,"message":")" + std::string(501, 'm') + "\"}", "message is 501 characters (max 500)"},
      {R"({"minimum":{}})", "not a policy object: missing field `v`"},
      {R"({"v":1,"v":1})", "not a policy object: "},
      {R"({"v":1,"minimum":{"linux":"1.0.0","linux":"2.0.0"}})", "not a policy object: "},
      {R"({"v":1} trailing)", "not a policy object: "},
  };
  for (const auto& c : cases) {
    const auto policy = parse_client_policy(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(policy) << c.json << ": " << policy.error().text;
    } else {
      ASSERT_FALSE(policy) << c.json;
      // Compared by prefix because some cases give only "not a policy object: " and leave open the
      // detail that follows it.
      EXPECT_TRUE(policy.error().text.starts_with(c.error)) << policy.error().text;
    }
  }
  // The refused format number is also kept as a value, so a caller need not read it out of the
  // error text.
  EXPECT_EQ(parse_client_policy(R"({"v":2})").error().unsupported_format, 2u);
}

// A client is blocked only when its version ranks below the minimum, and equal versions pass. A
// pre-release ranks below its release, so 1.2.3-rc.1 is blocked by 1.2.3. Numeric parts compare as
// numbers: alpha.2 is below alpha.10 and 1.10.0 is above 1.9.9. A numeric identifier ranks below a
// word (1.2.3-1 under 1.2.3-alpha), and a longer pre-release ranks above its own prefix. A running
// version that can't be parsed, like "garbage", is not blocked.
TEST(ClientPolicy, VersionPrecedence) {
  const struct {
    const char* running;
    const char* minimum;
    bool blocked;
  } cases[] = {
      {"1.2.3", "1.2.3-rc.1", false}, {"1.2.3-rc.1", "1.2.3", true},     {"1.10.0", "1.9.9", false},
      {"1.2.3", "1.2.3", false},      {"1.2.3-alpha", "1.2.3-alpha.1", true}, {"1.2.3-alpha.2", "1.2.3-alpha.10", true},
      {"1.2.3-1", "1.2.3-alpha", true}, {"1.2.3-beta", "1.2.3-alpha", false}, {"garbage", "9.9.9", false},
      {"1.2.3+build", "1.2.4+other", true},
  };
  for (const auto& c : cases) {
    ClientPolicy policy;
    policy.minimum["linux"] = c.minimum;
    policy.message = "  Update please  ";
    const auto status = policy_status_for({c.running, ClientPlatform::Linux}, policy, PolicySourceKind::Network);
    EXPECT_EQ(status.blocked, c.blocked) << c.running << " vs " << c.minimum;
    EXPECT_EQ(status.minimum, c.minimum);
    // The message is trimmed, and it is handed out only with a block; the minimum, by contrast, is
    // reported either way.
    EXPECT_EQ(status.message, c.blocked ? std::optional<std::string>("Update please") : std::nullopt);
  }
  ClientPolicy blank;
  blank.minimum["linux"] = "9.0.0";
  blank.message = "   ";
  // This client is blocked (1.0.0 under 9.0.0), so the missing message comes from trimming alone:
  // three spaces leave nothing, and that counts as no message rather than an empty one.
  EXPECT_EQ(policy_status_for({"1.0.0", ClientPlatform::Linux}, blank, PolicySourceKind::Cache).message, std::nullopt);
  // Without a running version nothing is known: no platform, no minimum, source "none".
  EXPECT_EQ(client_policy_status_json(evaluate_policy({std::nullopt, ClientPlatform::Linux}, blank, std::nullopt)).dump(),
            R"({"blocked":false,"platform":null,"version":null,"minimum":null,"message":null,"source":"none"})");
}

// One config and one folder are carried through the whole test, each step adding a stronger source
// on top of the earlier ones. The order that results is the dev default, then the override file,
// then client_policy_url_override. Moving to the default host at the end switches both overrides
// off.
TEST(ClientPolicy, SourceOverrideOnlyOffTheDefaultHost) {
  const auto dir = policy_scratch("source");
  AppConfig config = self_hosted_config();
  const std::string dev_default = client_policy_url(config);
  EXPECT_TRUE(dev_default.ends_with("/dev/client-policy.json"));
  EXPECT_EQ(resolve_policy_source(config, dir).address, dev_default);

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next line reads it. The spaces around the URL must be trimmed away.
  std::ofstream(dir / "client-policy-override.json") << R"({"url":"  https://policy.example/p.json "})";
  const auto by_url = resolve_policy_source(config, dir);
  EXPECT_EQ(by_url.address, "https://policy.example/p.json");
  EXPECT_FALSE(by_url.cached);
  // When the file holds both keys, policy wins over url, and the document itself becomes the
  // address behind an "inline:" prefix.
  std::ofstream(dir / "client-policy-override.json") << R"({"policy":"{\"v\":1}","url":"https://x"})";
  EXPECT_EQ(resolve_policy_source(config, dir).address, R"(inline:{"v":1})");

  // The override file is still in place here, so this also proves that the config value outranks
  // it. Unlike a source from the file, this one is marked as cached.
  config.client_policy_url_override = " https://env.example/policy.json ";
  const auto by_env = resolve_policy_source(config, dir);
  EXPECT_EQ(by_env.address, "https://env.example/policy.json");
  EXPECT_TRUE(by_env.cached);

  // Only the host changes; the config override and the file both remain set and must now be
  // ignored.
  config.api_url = "https://api.venlox.app";
  const auto on_default = resolve_policy_source(config, dir);
  EXPECT_TRUE(on_default.address.ends_with("/client-policy.json"));
  EXPECT_FALSE(on_default.address.ends_with("/dev/client-policy.json"));
  EXPECT_TRUE(on_default.cached) << "neither the environment nor the override file counts on the default host";
}

// The cache file holds the policy in its own form, when it was fetched and from where.
TEST(ClientPolicy, CacheFileIsThePolicyWithItsFetchAndSource) {
  const auto dir = policy_scratch("cache-form");
  ClientPolicy policy;
  policy.minimum["linux"] = "2.0.0";
  policy.minimum["cli"] = "1.0.0";
  // The minimums come out in key order, cli before linux, although linux was added first. An
  // absent message is written as null, not left out.
  EXPECT_EQ(api::to_json_text(client_policy_json(policy)).value(),
            R"({"v":1,"minimum":{"cli":"1.0.0","linux":"2.0.0"},"message":null})");
  ClientPolicySlot slot;
  store_policy_cache(slot, dir, "https://a/policy.json", policy);
  std::ifstream in(dir / "client-policy.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // fetched_at differs on each run, so the text is checked in three parts: a fixed head, at least
  // one digit, and a fixed tail.
  const std::string head =
      R"({"policy":{"v":1,"minimum":{"cli":"1.0.0","linux":"2.0.0"},"message":null},"fetched_at":)";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string_view rest = std::string_view(text).substr(head.size());
  const auto digits = rest.find_first_not_of("0123456789");
  ASSERT_NE(digits, 0u) << text;
  EXPECT_EQ(rest.substr(digits), R"(,"source":"https://a/policy.json"})");
}

// A cached policy is returned only to the source it was stored for, so changing the address does
// not bring back the old address's policy. A cache file that names no source matches none.
TEST(ClientPolicy, CacheIsKeptPerSource) {
  const auto dir = policy_scratch("cache");
  ClientPolicy policy;
  policy.minimum["linux"] = "2.0.0";
  ClientPolicySlot slot;
  store_policy_cache(slot, dir, "https://a/policy.json", policy);
  EXPECT_EQ(load_policy_cache(dir, "https://a/policy.json"), policy);
  EXPECT_FALSE(load_policy_cache(dir, "https://b/policy.json"));
  std::ofstream(dir / "client-policy.json") << R"({"policy":{"v":1},"fetched_at":1})";
  EXPECT_FALSE(load_policy_cache(dir, "https://a/policy.json")) << "a cache without a source";
  // The source matches this time, so the refusal can only come from the minimum "1.2", which is
  // not a full version.
  std::ofstream(dir / "client-policy.json") << R"({"policy":{"v":1,"minimum":{"linux":"1.2"}},"fetched_at":1,"source":"s"})";
  EXPECT_FALSE(load_policy_cache(dir, "s")) << "a cached policy must still pass the checks";
  drop_policy_cache(dir);
  EXPECT_FALSE(fs::exists(dir / "client-policy.json"));
}

// The variable is set before the state is created, so that the policy cache lands in the test's
// own folder, and TearDown clears it for the tests that follow. Members are destroyed in reverse
// order, so state_ lets go of its AppState before runtime_ ends; keep runtime_ declared first.
class UpgradeDemand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = policy_scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("VENLOX_DATA_DIR", dir_.c_str(), 1);
    state_ = AppState::create(self_hosted_config(), runtime_);
  }
  void TearDown() override { ::unsetenv("VENLOX_DATA_DIR"); }

  fs::path dir_;
  Runtime runtime_{1, 1};
  std::shared_ptr<AppState> state_;
};

TEST_F(UpgradeDemand, BlocksEveryLaterRequestAndCachesThePolicy) {
  EXPECT_TRUE(ensure_not_blocked(*state_));
  EXPECT_EQ(recorded_policy_status(*state_).source, PolicySourceKind::None);
  // The body carries a blank message, which must become null, and an unknown field "later", which
  // must not spoil the parse.
  const auto status = record_upgrade_required(
      *state_, R"({"error":"upgrade_required","version":"1.19.29","minimum":"2.0.0","message":"   ","platform":"linux",
                   "policy":{"v":1,"minimum":{"linux":"2.0.0"}},"later":1})");
  ASSERT_TRUE(status);
  EXPECT_EQ(client_policy_status_json(*status).dump(),
            R"({"blocked":true,"platform":"linux","version":"1.19.29","minimum":"2.0.0","message":null,"source":"ds"})");
  EXPECT_EQ(recorded_policy_status(*state_), *status);
  const auto gate = ensure_not_blocked(*state_);
  ASSERT_FALSE(gate);
  EXPECT_EQ(core_error_to_string(gate.error()), "upgrade_required");
  // The policy inside the demand is stored under the regular policy address, so a later load for
  // that address finds it.
  EXPECT_TRUE(load_policy_cache(dir_, client_policy_url(state_->config())));
}

// Each body fails for one reason: empty, not JSON, another error code, an unknown platform, or no
// policy. None may block the client or leave a cache file behind.
TEST_F(UpgradeDemand, OtherBodiesAreNotDemands) {
  for (const char* body : {"", "not json", R"({"error":"client_outdated","version":"1","minimum":"2.0.0","platform":"linux","policy":{"v":1}})",
                           R"({"error":"upgrade_required","version":"1","minimum":"2.0.0","platform":"beos","policy":{"v":1}})",
                           R"({"error":"upgrade_required","version":"1","minimum":"2.0.0","platform":"linux"})"}) {
    EXPECT_FALSE(record_upgrade_required(*state_, body)) << body;
  }
  EXPECT_TRUE(ensure_not_blocked(*state_));
  EXPECT_FALSE(fs::exists(dir_ / "client-policy.json"));
}

// No directory can be made below a regular file, whatever the user's rights, so the cache write is
// sure to fail. The block must hold in memory regardless, and the failure goes to the log instead
// of to the caller.
TEST_F(UpgradeDemand, AnUnwritableFolderStillBlocks) {
  const fs::path file_in_the_way = dir_ / "blocked";
  std::ofstream(file_in_the_way) << "x";
  // This account's data directory lies under a file, so nothing can be written there.
  state_ = AppState::create(state_->config(), state_->process_handle(),
                            std::make_shared<DataPaths>(file_in_the_way / "sub", true));
  (void)open_diagnostics_log(dir_ / "logs");
  const auto status = record_upgrade_required(
      *state_, R"({"error":"upgrade_required","version":"1","minimum":"2.0.0","message":"Now","platform":"linux","policy":{"v":1}})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message, "Now");
  EXPECT_FALSE(ensure_not_blocked(*state_));
  const auto log = read_file_text(dir_ / "logs" / "venlox.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("[client-policy] cache not written: "), std::string::npos);
}

// Off goes direct even when a proxy address is given, and Prefer falls back to direct when there
// is none. Strict never goes direct: it uses the proxy or skips the check with a reason. The
// socks5h scheme leaves name lookup to the proxy, so host names are not resolved locally.
TEST(UpdateRoute, StrictWithoutCircuitIsSkipped) {
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(update_check_proxy(OverlayMode::Off, "127.0.0.1:9050")));
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(update_check_proxy(OverlayMode::Prefer, std::nullopt)));
  EXPECT_EQ(std::get<RouteProxy>(update_check_proxy(OverlayMode::Strict, "127.0.0.1:9050")).proxy, "socks5h://127.0.0.1:9050");
  EXPECT_EQ(std::get<RouteSkipped>(update_check_proxy(OverlayMode::Strict, std::nullopt)).reason,
            "the overlay is in strict mode and no relay circuit is up, so the update check would have to go direct — it "
            "is skipped instead");
}

}  // namespace
}  // namespace venlox::core
