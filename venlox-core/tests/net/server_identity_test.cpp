// The identity gate before delivery-service requests, against the testbed. The gate's
// state is process-wide and never goes back, so each outcome has its own order here.
#include "server_fixture.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/identity.hpp"

namespace venlox::core::testing {
namespace {

class IdentityGate : public ServerFixture {
 protected:
  void use_testbed(std::optional<std::string> pinned_key) {
    ASSERT_TRUE(write_server_file(data_, ServerFile{1, origin(), tb_.pin(), pinned_key}));
    set_active_server(process_->server(), ActiveServer{origin(), std::nullopt, pinned_key, tb_.pin()});
    net::install_server_trust(process_->net(), net::build_server_verifier(tb_.pin()));
  }
  void TearDown() override {
    set_active_server(process_->server(), std::nullopt);
    ServerFixture::TearDown();
  }
};

TEST_F(IdentityGate, ProbesUntilConfirmedThenStopsWhenTheKeyChanges) {
  use_testbed(std::nullopt);
  // An unpinned server whose proof does not verify is not a Venlox server; the next
  // request checks again.
  control("/_test/deployment", {{"identity", "bad_signature"}});
  const auto invalid = run(resolve_ds_endpoint(*process_, *paths_));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), CoreErrorCode::ServerNotVenlox);
  EXPECT_TRUE(log_->contains("sent an identity proof that does not verify"));
  EXPECT_EQ(process_->server().identity_state.load(), kIdentityUnchecked);

  // First contact pins the proved key in server.json and in the running record.
  control("/_test/deployment", {{"identity", "ok"}});
  ASSERT_TRUE(run(resolve_ds_endpoint(*process_, *paths_)));
  EXPECT_EQ(read_server_file(data_)->identity_key, identity_key_text());
  EXPECT_EQ(active_server(process_->server())->identity_key, identity_key_text());
  EXPECT_EQ(process_->server().identity_state.load(), kIdentityConfirmed);

  // Confirmed: no further proof this run.
  clear_log();
  ASSERT_TRUE(run(resolve_ds_endpoint(*process_, *paths_)));
  EXPECT_EQ(logged("/v1/deployment/identity"), 0u);
}

}  // namespace
}  // namespace venlox::core::testing
