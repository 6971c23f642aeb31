// A pinned server that stops proving its key is cut off for the rest of the run, before
// any request leaves.
#include "server_fixture.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/identity.hpp"
#include "venlox/core/server/startup.hpp"

namespace venlox::core::testing {
namespace {

class ChangedIdentity : public ServerFixture {
 protected:
  void TearDown() override {
    set_active_server(process_->server(), std::nullopt);
    ServerFixture::TearDown();
  }
};

TEST_F(ChangedIdentity, EveryRequestFailsAndNothingIsSent) {
  set_active_server(process_->server(), ActiveServer{origin(), std::nullopt, identity_key_text(), tb_.pin()});
  net::install_server_trust(process_->net(), net::build_server_verifier(tb_.pin()));
  control("/_test/deployment", {{"identity", "wrong_key"}});

  const auto first = run(resolve_ds_endpoint(*process_, *paths_));
  ASSERT_FALSE(first);
  EXPECT_TRUE(core_error_to_string(first.error()).starts_with("core_error:server_identity_changed: "));
  EXPECT_TRUE(log_->contains("no longer proves the identity pinned at first contact; stopping"));
  EXPECT_EQ(process_->server().identity_state.load(), kIdentityStopped);

  // Even with the right key back, the run stays stopped and sends nothing.
  control("/_test/deployment", {{"identity", "ok"}});
  clear_log();
  for (int i = 0; i < 3; ++i) {
    const auto again = run(resolve_ds_endpoint(*process_, *paths_));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), CoreErrorCode::ServerIdentityChanged);
  }
  std::size_t sent = 0;
  tb_.on_server_thread([&](testbed::Server& s) { sent = s.state().request_log.entries_since(0).size(); });
  EXPECT_EQ(sent, 0u);

  // The deployment refresh asks the same gate and stops there.
  run(refresh_deployment_cache(*process_, *paths_));
  EXPECT_TRUE(log_->contains("[server] deployment refresh skipped, identity not confirmed: "));
}

}  // namespace
}  // namespace venlox::core::testing
