// Two accounts in one process: two data directories, two sessions over one process context,
// against one in-process testbed. Each signs its delivery-service requests with the key in
// its own database, and the testbed attributes every request to the device that sent it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../../../venlox-core/tests/net/testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Signs three devices into one process, has each ask the testbed for a room token, then compares
// what the testbed recorded with who asked. The fixture opens the shared process context first and
// installs the testbed's trust in it; sign_in then opens a session on that context, opens its
// database, loads its signer and seeds the matching public key into the testbed. Token requests
// can pass only after that seeding. The test reads the records on the server thread and ends by
// looking into each session's signer cache.
struct Account {
  std::string user;
  std::string device;
  std::shared_ptr<Session> session;
  // Null until sign_in has opened the session, because the path of the lock file comes from the
  // session's own state.
  std::unique_ptr<core::StateLock> lock;
  crypto::Bytes public_key;
};

class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all clears what
    // an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("venlox-two-accounts-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    process_ = std::make_shared<core::ProcessContext>(runtime_);
    // Trust in the testbed's pin goes into the shared process context, not into one session, so it
    // is done once, before the first sign_in.
    core::net::install_server_trust(process_->net(), core::net::build_server_verifier(testbed_.pin()));
  }
  void TearDown() override {
    // The order matters: sessions and their open databases go first, then this fixture's hold on
    // the context they share, and the directories last, when the files are no longer in use.
    accounts_.clear();
    process_.reset();
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine on the runtime has finished; an exception thrown
    // in it comes out of get().
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  // A signed-in device with its own data directory, database and request-signing key,
  // which the testbed learns.
  Account& sign_in(const std::string& user, const std::string& device) {
    // User and device together name the directory, so u-alice-d-laptop and u-alice-d-phone stay
    // apart although the user is the same.
    const fs::path dir = root_ / (user + "-" + device);
    fs::create_directories(dir);
    core::AppConfig config;
    config.api_url = testbed_.https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    Account account{user, device, Session::open(config, process_, dir), nullptr, {}};
    core::AppState& state = account.session->state();
    // The lock must exist before the next step, since opening the database takes it as an
    // argument.
    account.lock = std::make_unique<core::StateLock>(state.paths().server_data_dir() / "state.lock");
    // The three databases are opened with the same 32 bytes, so the differing public keys checked
    // later do not come from this argument.
    auto conn = core::db::open_local_database(dir, user, std::vector<std::uint8_t>(32, 7), *account.lock);
    EXPECT_TRUE(conn) << conn.error().display();
    state.db()->connection.emplace(std::move(*conn));
    run(state.ds().device_id.set(device));
    run(state.ds().signed_in_user.set(core::SignedInSession{user}));
    // Gets the pair through this session's own database and its own signer cache; the cache checks
    // at the end of the test look at that same cache.
    auto pair = core::load_device_signer(*state.db()->connection, state.ds().signers, user, device,
                                         grovekit::SignatureScheme::MLDSA44);
    EXPECT_TRUE(pair) << pair.error().display();
    account.public_key = crypto::Bytes(pair->public_key().begin(), pair->public_key().end());
    // The testbed gets the public half under exactly this user and device, the pair it later
    // reports for each token.
    const nlohmann::json seed = {{"devices",
                                  {{{"user_id", user},
                                    {"device_id", device},
                                    {"public_key", api::base64_encode(account.public_key)},
                                    {"name", device}}}}};
    // The testbed's state is touched on its own thread. A result that tests true counts as a
    // failed seeding.
    testbed_.on_server_thread([&](testbed::Server& s) { EXPECT_FALSE(testbed::seed_ds_world(s.state().ds, seed)); });
    // Accounts are held by pointer, so the returned reference stays valid when a later sign_in
    // makes the vector grow; the test keeps three such references at once.
    accounts_.push_back(std::make_unique<Account>(std::move(account)));
    return *accounts_.back();
  }

  void ask_room_token(Account& account, const std::string& room) {
    // Waits for the answer before returning, so successive calls reach the testbed in the order
    // they are written.
    auto access = run(core::fetch_livekit_token(account.session->state_handle(), room, "realtime"));
    ASSERT_TRUE(access) << account.user << ": " << core::core_error_to_string(access.error());
  }

  // Declared first and so destroyed last: the process context is built on this runtime and tasks
  // run on it.
  core::Runtime runtime_{2, 2};
  core::net::testing::TestbedServer testbed_;
  std::shared_ptr<core::ProcessContext> process_;
  fs::path root_;
  std::vector<std::unique_ptr<Account>> accounts_;
};

// Two users, and a second device of the first user: three sessions in one process.
TEST_F(TwoAccounts, EachSessionSignsAsItsOwnDevice) {
  // The three pairs overlap on purpose: two share the user u-alice and two share the device
  // d-phone, so neither half alone tells the sessions apart.
  Account& alice = sign_in("u-alice", "d-laptop");
  Account& bob = sign_in("u-bob", "d-phone");
  Account& alice_phone = sign_in("u-alice", "d-phone");
  EXPECT_NE(alice.public_key, bob.public_key);
  EXPECT_NE(alice.public_key, alice_phone.public_key) << "each device's database made its own key";
  EXPECT_NE(alice.session->state().paths().data_dir(), bob.session->state().paths().data_dir());

  // Interleaved, so a signer shared between the sessions would sign one with another's key.
  // Each user's own inbox room, the one room every signed-in user may join.
  ask_room_token(alice, "inbox-u-alice");
  ask_room_token(bob, "inbox-u-bob");
  ask_room_token(alice_phone, "inbox-u-alice");
  // The laptop asks a second time after both others have signed, which shows that their requests
  // did not displace its key.
  ask_room_token(alice, "inbox-u-alice");

  struct Seen {
    std::string user, device, room;
  };
  std::vector<Seen> issued;
  std::vector<Seen> signed_by;
  // Two independent records are copied out: the tokens the testbed issued, with the device it
  // attributed them to, and the logged requests, with the user and device their headers named.
  testbed_.on_server_thread([&](testbed::Server& s) {
    for (const auto& token : s.state().ds.issued_room_tokens)
      issued.push_back({token["user_id"], token["device_id"], token["room"]});
    // Reads the log from its start, so requests to other paths have to be skipped.
    for (auto& entry : s.state().request_log.entries_since(0)) {
      if (entry["path"] != "/v1/livekit/token") continue;
      EXPECT_EQ(entry["status"], 200);
      const auto body = nlohmann::json::parse(entry["body"].get<std::string>());
      signed_by.push_back({entry["headers"]["x-venlox-user"], entry["headers"]["x-venlox-device"], body["room"]});
    }
  });
  // One row per ask_room_token call, in call order; the last row repeats the first because the
  // laptop asked twice.
  const std::vector<std::array<std::string, 3>> expected = {{"u-alice", "d-laptop", "inbox-u-alice"},
                                                            {"u-bob", "d-phone", "inbox-u-bob"},
                                                            {"u-alice", "d-phone", "inbox-u-alice"},
                                                            {"u-alice", "d-laptop", "inbox-u-alice"}};
  // The sizes are asserted, not just expected, because the loop below indexes both vectors by the
  // length of the expected one.
  ASSERT_EQ(issued.size(), expected.size());
  ASSERT_EQ(signed_by.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(issued[i].user, expected[i][0]) << i;
    EXPECT_EQ(issued[i].device, expected[i][1]) << i;
    EXPECT_EQ(issued[i].room, expected[i][2]) << i;
    EXPECT_EQ(signed_by[i].user, expected[i][0]) << i;
    EXPECT_EQ(signed_by[i].device, expected[i][1]) << i;
    EXPECT_EQ(signed_by[i].room, expected[i][2]) << i;
  }
  // Each session cached only its own device's key.
  for (Account* account : {&alice, &bob, &alice_phone}) {
    auto& signers = account->session->state().ds().signers;
    // One entry even for the laptop, which signed two requests: the second one added no entry.
    EXPECT_EQ(core::signer_cache_size(signers), 1u) << account->user << "/" << account->device;
    EXPECT_TRUE(core::cached_device_signer(signers, account->user, account->device));
  }
  // The reverse check: Bob's cache knows nothing of Alice's laptop, although both signed in to the
  // same process.
  EXPECT_FALSE(core::cached_device_signer(bob.session->state().ds().signers, "u-alice", "d-laptop"));
}

}  // namespace
}  // namespace venlox::engine
