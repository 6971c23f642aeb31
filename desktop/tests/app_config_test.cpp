// A chosen server's configuration: the built-in relay directory is dropped with the rest of
// the built-in deployment, and a relay directory the build pins of its own stays.
#include <gtest/gtest.h>

#include "venlox/desktop/app_config.hpp"

namespace venlox::desktop {
namespace {

TEST(ChosenServerConfig, KeepsOnlyTheBuildsOwnRelayDirectory) {
  core::AppConfig built_in;
  built_in.relay_directory_url = "https://relays.example/directory.json";
  built_in.relay_directory_key = "built-in key";
  built_in.overlay_mode = core::OverlayMode::Strict;
  const ActiveServer server{"https://127.0.0.1:8443", std::nullopt, {}};
  struct Case {
    const char* name;
    std::optional<OwnRelayDirectory> own;
    std::optional<std::string> url, key;
  };
  const std::vector<Case> cases = {
      {"no directory of its own", std::nullopt, std::nullopt, std::nullopt},
      {"its own directory", OwnRelayDirectory{"http://127.0.0.1:8080/relay/directory.json", "own key"},
       "http://127.0.0.1:8080/relay/directory.json", "own key"},
  };
  for (const auto& c : cases) {
    const auto config = apply_server_endpoints(built_in, server, c.own);
    EXPECT_EQ(config.api_url, "https://127.0.0.1:8443") << c.name;
    EXPECT_EQ(config.relay_directory_url, c.url) << c.name;
    EXPECT_EQ(config.relay_directory_key, c.key) << c.name;
    EXPECT_EQ(config.overlay_mode, core::OverlayMode::Off) << c.name;
  }
  // No chosen server: the configuration as it was.
  const auto unchanged = apply_server_endpoints(built_in, std::nullopt, OwnRelayDirectory{"u", "k"});
  EXPECT_EQ(unchanged.relay_directory_key, "built-in key");
}

}  // namespace
}  // namespace venlox::desktop
