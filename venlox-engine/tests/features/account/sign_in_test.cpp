// Sign-in by e-mail code against the in-process testbed, one data directory per device:
// the first device creates the account's identity, a second device is told to enrol, a
// failure after the identity was accepted resumes on the next try, and the session at
// start follows the accounts index, the keystore and the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../../../../venlox-core/tests/net/testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/secret_key.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/account/session_query.hpp"
#include "venlox/engine/account/sign_in.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/enrollment/recovery.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Six groups of five symbols after "A3", 38 characters in all. The class leaves out I, L, O and U,
// which makes 10 digits and 22 letters.
const std::regex kSecretKeyForm("^A3(-[0-9A-HJKMNP-TV-Z]{5}){6}$");

// A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds one testbed and one process context for several devices. A device is a Session on its own
// folder below root_, and what outlives a restart is what lies in that folder and on the service.
// Tests reach the service's data through on_world, logged and override_once.
class SignIn : public ::testing::Test {
 protected:
  // Runs before the first fixture is built, so the devices of the suite find the same environment.
  static void SetUpTestSuite() {
    // The machine-bound key file, never a desktop keyring, whatever the host offers.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "0123456789abcdef0123456789abcdef", 1);
  }

  void SetUp() override {
    // The process id and the test name keep tests that run side by side in separate folders.
    root_ = fs::temp_directory_path() / ("venlox-sign-in-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left, since a leftover keystore
    // would turn a first sign-in into a later one.
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
    // The log is opened before any device exists, because several tests search it for lines
    // written during sign-in.
    ASSERT_TRUE(core::open_diagnostics_log(root_ / "logs"));
    process_ = std::make_shared<core::ProcessContext>(runtime_);
    // The devices speak https to the testbed, so its pin has to be installed before the first of
    // them makes a request.
    core::net::install_server_trust(process_->net(), core::net::build_server_verifier(testbed_.pin()));
  }
  void TearDown() override {
    // The sessions go first, then the context they use, and the folder last, when the fixture no
    // longer holds anything open in it.
    devices_.clear();
    process_.reset();
    std::error_code ignored;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail a test that has already passed.
    fs::remove_all(root_, ignored);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Starts the task on the runtime's threads and blocks the test thread until it is done. An
    // exception from the task comes out of get().
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  // A device: its own data directory against the testbed (or another address).
  std::shared_ptr<core::AppState> device(const std::string& name, std::optional<std::string> api_url = std::nullopt) {
    // The same name gives the same folder, so calling this twice with one name acts as a restart
    // of the program on its old data.
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    core::AppConfig config;
    config.api_url = api_url.value_or(testbed_.https_url(""));
    config.client_version = "1.19.29";
    config.client_platform = 5;
    // The vector keeps the sessions alive while the caller gets only the state, so
    // devices_.clear() is how a test closes its programs.
    devices_.push_back(Session::open(config, process_, dir));
    return devices_.back()->state_handle();
  }

  // Takes the code from the newest mail to that address, or an empty string if none was sent.
  std::string mailed_code(const std::string& email) {
    std::string code;
    // The lookup runs on the server's own thread, where its state can be read without racing a
    // request.
    testbed_.on_server_thread([&](testbed::Server& s) {
      auto mails = testbed::mails_to(s.state().sign_in, email);
      if (!mails.empty()) code = mails.back()["code"].get<std::string>();
    });
    return code;
  }

  // The whole sign-in as a user does it: ask for a code, read it from the mailbox, send it in. A
  // refused request for the code marks the test as failed but does not end the helper; the result
  // returned is that of the verification.
  core::CoreResult<SessionUser> sign_in(const std::shared_ptr<core::AppState>& state, const std::string& email) {
    auto requested = run(request_otp(state, email, std::nullopt));
    EXPECT_TRUE(requested) << requested.error().display();
    return run(verify_otp(state, email, mailed_code(email)));
  }

  // Hands the testbed's account data to fn on the server thread, for reading as well as for
  // changing it.
  template <class Fn>
  void on_world(Fn fn) {
    testbed_.on_server_thread([&](testbed::Server& s) { fn(s.state().ds); });
  }

  // Gives the requests made to one path since the testbed started, oldest first, so back() is the
  // latest one.
  nlohmann::json logged(std::string_view path) {
    nlohmann::json out = nlohmann::json::array();
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        // Copied through text, because the log keeps its entries in another JSON type.
        if (entry["path"] == path) out.push_back(nlohmann::json::parse(entry.dump()));
      }
    });
    return out;
  }

  void override_once(const std::string& path, unsigned status, const std::string& body) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      // With "times" at 1 the answer is used up by the next request to that path, and the retry
      // after it meets the real handler.
      auto control = testbed::parse_control(testbed::ControlKind::override_answer,
                                            {{"path", path}, {"status", status}, {"body", body}, {"times", 1}});
      ASSERT_TRUE(control) << control.error();
      s.state().controls.add(std::move(*control));
    });
  }

  // An absent entry gives nullopt quietly, while a keystore that cannot be read also fails the
  // test, so a missing key is not confused with an error.
  std::optional<std::string> keystore_text(core::AppState& state, const std::string& name, const std::string& user) {
    auto value = run(state.keystore().load_for_user(name, user));
    EXPECT_TRUE(value) << value.error().display();
    if (!value || !*value) return std::nullopt;
    return std::string(reinterpret_cast<const char*>((*value)->data()), (*value)->size());
  }

  std::string log_text() { return read_all(root_ / "logs" / "venlox.log"); }

  // Members are destroyed in reverse order, so the runtime stands first and outlives the testbed,
  // the context and the sessions that run on it.
  core::Runtime runtime_{2, 2};
  core::net::testing::TestbedServer testbed_;
  std::shared_ptr<core::ProcessContext> process_;
  fs::path root_;
  std::vector<std::shared_ptr<Session>> devices_;
};

TEST(SignInRules, MaskEmailTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"alice@example.test", "***@example.test"},
      {"  a@b@c.example \n", "***@c.example"},
      {"no-at-sign", "***"},
      {"trailing@", "***"},
      {"", "***"},
  };
  for (const auto& [email, masked] : cases) EXPECT_EQ(mask_email(email), masked) << email;
}

TEST(SignInRules, UserIdCheckCountsBytes) {
  EXPECT_TRUE(check_user_id(std::string(64, 'a')));
  EXPECT_TRUE(check_user_id("A-z_9"));
  // 65 bytes is one over the limit and the empty id one below the least length. The last entry is
  // a single accented letter in UTF-8: one character, but reported as 2 bytes.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("../x"),
                                std::string("\xc3\xa9")}) {
    auto r = check_user_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "verify-otp returned a malformed user_id (" + std::to_string(bad.size()) +
                                       " bytes); refusing to sign in");
  }
}

TEST(SignInRules, SessionUserForm) {
  // The two last members are written only when they carry something, while an empty email, as in
  // the second case, is still written.
  SessionUser plain{.id = "u", .email = "a@b", .username = "n", .new_secret_key = std::nullopt,
                    .enrollment_required = false};
  EXPECT_EQ(session_user_json(plain).dump(), R"({"id":"u","email":"a@b","username":"n"})");
  SessionUser both{.id = "u", .email = "", .username = "n", .new_secret_key = core::SecretText("A3-K"),
                   .enrollment_required = true};
  EXPECT_EQ(session_user_json(both).dump(),
            R"({"id":"u","email":"","username":"n","new_secret_key":"A3-K","enrollment_required":true})");
}

TEST_F(SignIn, FirstDeviceCreatesTheIdentity) {
  auto laptop = device("laptop");
  const std::string email = "alice@example.test";
  auto user = sign_in(laptop, email);
  ASSERT_TRUE(user) << user.error().display();
  ASSERT_TRUE(user->new_secret_key);
  const std::string secret_key(user->new_secret_key->view());
  // The key is shown to the user as it stands here, so its exact form matters.
  EXPECT_TRUE(std::regex_match(secret_key, kSecretKeyForm)) << secret_key;
  EXPECT_FALSE(user->enrollment_required);
  EXPECT_EQ(user->email, email);
  EXPECT_EQ(user->username, "alice");

  const auto verified = logged("/v1/auth/verify-otp");
  ASSERT_EQ(verified.size(), 1u);
  const auto verify_body = nlohmann::json::parse(verified[0]["body"].get<std::string>());
  const std::string device_id = verify_body["device_id"];
  EXPECT_EQ(device_id.size(), 26u);
  // At this point the device has no identity to name; the key pair is made after the service has
  // accepted the code.
  EXPECT_TRUE(verify_body["account_id_pub"].is_null());

  on_world([&](testbed::DsWorld& world) {
    const auto& account = world.accounts.at(user->id);
    ASSERT_TRUE(account.account_id_pub);
    // The identity goes out in two parts: the public key in the clear and the seed sealed under
    // the Secret Key. The wrapped key's 48 bytes are the 32-byte seed and the 16-byte GCM tag.
    EXPECT_EQ(api::base64_decode(*account.account_id_pub)->size(), 1312u);
    EXPECT_EQ(account.identity_version, 1);
    const auto& sealed = world.sealed_identities.at(user->id);
    EXPECT_EQ(api::base64_decode(sealed["salt"].get<std::string>())->size(), 32u);
    EXPECT_EQ(api::base64_decode(sealed["nonce"].get<std::string>())->size(), 12u);
    EXPECT_EQ(api::base64_decode(sealed["wrapped_key"].get<std::string>())->size(), 48u);
    // The devices are keyed by user and device id. Comparing the complete list shows that one
    // device was registered, under the id proposed at verification.
    std::vector<std::pair<std::string, std::string>> devices;
    for (const auto& [key, d] : world.devices) devices.emplace_back(key.second, d.name.value_or(""));
    EXPECT_EQ(devices, (std::vector<std::pair<std::string, std::string>>{{device_id, "Linux desktop"}}));
  });

  EXPECT_EQ(keystore_text(*laptop, "device_id", user->id), device_id);
  EXPECT_EQ(keystore_text(*laptop, "account_id_pub", user->id)->size(), 1312u);
  // Until the first PIN wraps them, the new keys and the Secret Key are kept in plain entries
  // (the PIN tests show them wrapped and gone afterwards).
  auto kept_seed = run(laptop->keystore().load_for_user("account_id_key", user->id));
  ASSERT_TRUE(kept_seed && *kept_seed);
  on_world([&](testbed::DsWorld& world) {
    // Derives the public key again from the seed in the keystore; a seed that does not match would
    // lock the user out of the published identity.
    EXPECT_EQ(api::base64_encode(*core::account_id_pub_from_seed((*kept_seed)->view())),
              *world.accounts.at(user->id).account_id_pub)
        << "the kept seed is the published identity's";
  });
  EXPECT_EQ(keystore_text(*laptop, "db_key", user->id)->size(), core::kDatabaseKeySize);
  EXPECT_EQ(keystore_text(*laptop, "pending_secret_key", user->id), secret_key);
  EXPECT_FALSE(keystore_text(*laptop, "account_id_key_wrapped", user->id));
  EXPECT_EQ(keystore_text(*laptop, "login_email", user->id), email);
  EXPECT_EQ(run(laptop->ds().device_id.get()), device_id);
  // A device that made the identity keeps its session in otp_session. One that must still enrol
  // gets it in device_flow_session, as the next test shows.
  EXPECT_TRUE(run(laptop->ds().otp_session.get()));
  EXPECT_FALSE(run(laptop->ds().device_flow_session.get()));
  auto index = core::load_accounts_index(laptop->paths());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->last_active_user, user->id);

  const std::string log = log_text();
  EXPECT_NE(log.find("[auth] request_otp: email=***@example.test"), std::string::npos);
  EXPECT_NE(log.find("(first-device bootstrap complete)"), std::string::npos);
  // The log has to name the steps without giving away the code, the key or the address.
  EXPECT_EQ(log.find(mailed_code(email)), std::string::npos) << "no code in the log";
  // Eleven characters from position 3 are the first two groups and the hyphen between them, enough
  // to find the key anywhere in the log.
  EXPECT_EQ(log.find(secret_key.substr(3, 11)), std::string::npos) << "no Secret Key in the log";
  EXPECT_EQ(log.find("alice@"), std::string::npos) << "no address in the log";
}

TEST_F(SignIn, SecondDeviceOfTheAccountMustEnrol) {
  auto laptop = device("laptop");
  ASSERT_TRUE(sign_in(laptop, "bob@example.test"));
  auto desktop = device("desktop");
  // Typed with other letter case than on the laptop, and it still has to lead to the same account.
  auto user = sign_in(desktop, "Bob@Example.test");
  ASSERT_TRUE(user) << user.error().display();
  // The account already has an identity, so no second one is made and there is no new Secret Key
  // to show.
  EXPECT_TRUE(user->enrollment_required);
  EXPECT_FALSE(user->new_secret_key);
  const auto verified = logged("/v1/auth/verify-otp");
  const std::string device_id = nlohmann::json::parse(verified.back()["body"].get<std::string>())["device_id"];
  // One registration from each device. The desktop's must carry the id it had proposed with the
  // code, or the session and the registration would speak of different devices.
  const auto registered = logged("/v1/auth/register-device");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(registered.back()["body"].get<std::string>())["device_id"], device_id);
  EXPECT_TRUE(run(desktop->ds().device_flow_session.get()));
  EXPECT_FALSE(run(desktop->ds().otp_session.get()));
  // The public key is kept even though the seed is missing, so the device knows which identity it
  // has to enrol into.
  EXPECT_EQ(keystore_text(*desktop, "account_id_pub", user->id)->size(), 1312u);
}

TEST_F(SignIn, KnownAccountWithoutTheKeyReusesItsDeviceId) {
  auto laptop = device("laptop");
  ASSERT_TRUE(sign_in(laptop, "eve@example.test"));
  auto desktop = device("desktop");
  auto first = sign_in(desktop, "eve@example.test");
  ASSERT_TRUE(first);
  // The id from the first sign-in is in the keystore, although this desktop has not been enrolled.
  const std::string stored = *keystore_text(*desktop, "device_id", first->id);
  auto again = sign_in(desktop, "EVE@example.test");
  ASSERT_TRUE(again) << again.error().display();
  const std::string sent = nlohmann::json::parse(logged("/v1/auth/verify-otp").back()["body"].get<std::string>())["device_id"];
  // Sending the stored id again avoids a second registration for the same machine. A device that
  // holds the key behaves otherwise, as the next test shows.
  EXPECT_EQ(sent, stored);
}

// A device that holds the account key (under its PIN) keeps its id and registers nothing
// anew, but keeps the verified e-mail's session: after a restart (no session in memory,
// database not open) a forgotten PIN is recovered with the Secret Key through that session.
TEST_F(SignIn, DeviceWithTheKeyKeepsItsIdAndSendsNoRegistration) {
  auto laptop = device("laptop");
  auto first = sign_in(laptop, "fay@example.test");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->new_secret_key);
  const std::string secret_key(first->new_secret_key->view());
  // Setting the PIN puts the account key under it; the lock that follows then takes the opened
  // keys out of use.
  auto pinned = run(set_pin(laptop, std::nullopt, core::SecretText("1234")));
  ASSERT_TRUE(pinned) << pinned.error().display();
  run(lock(laptop));
  const std::string device_id = *run(laptop->ds().device_id.get());
  // Together with the lock this gives the state after a restart: keys closed and no session in
  // memory.
  run(laptop->ds().otp_session.set(std::nullopt));
  // Taken before the second sign-in, so that the comparison further down counts only what that
  // sign-in sends.
  const std::size_t registrations = logged("/v1/auth/register-device").size();
  // With neither an open database nor a session there is nothing to prove the user by, so the call
  // has to stop before asking the service.
  auto without_session = run(enrollment::recover_with_secret_key(laptop, first->id, secret_key));
  ASSERT_FALSE(without_session);
  EXPECT_EQ(without_session.error().display(),
            "not signed in and no verified-email session — verify your email again, then retry");
  auto again = sign_in(laptop, "fay@example.test");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->new_secret_key);
  EXPECT_FALSE(again->enrollment_required);
  // The keys are locked at this point, and the id sent with the code is a fresh proposal. The
  // answer must not replace the stored id, which the two checks below confirm.
  EXPECT_NE(nlohmann::json::parse(logged("/v1/auth/verify-otp").back()["body"].get<std::string>())["device_id"],
            device_id)
      << "a fresh id was proposed";
  EXPECT_EQ(run(laptop->ds().device_id.get()), device_id);
  EXPECT_EQ(keystore_text(*laptop, "device_id", first->id), device_id);
  EXPECT_EQ(logged("/v1/auth/register-device").size(), registrations);
  EXPECT_FALSE(run(laptop->ds().otp_session.get()));
  // The verified session is kept here without a registration, and the recovery below relies on it.
  EXPECT_TRUE(run(laptop->ds().device_flow_session.get()));
  auto recovered = run(enrollment::recover_with_secret_key(laptop, first->id, secret_key));
  EXPECT_TRUE(recovered) << recovered.error().display();
  // One request in all: the first recovery attempt was turned away before it sent anything.
  EXPECT_EQ(logged("/v1/read/recovery-blob").size(), 1u);
}

TEST_F(SignIn, AFailedRegistrationAfterTheIdentityResumesWithTheSameSecretKey) {
  auto laptop = device("laptop");
  // This request comes after the identity has been accepted, so its failure leaves an account with
  // a published key and no device.
  override_once("/v1/auth/register-device", 500, "try later");
  auto failed = sign_in(laptop, "gus@example.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "ds_post_session /v1/auth/register-device 500 Internal Server Error: try later");
  std::string user_id;
  on_world([&](testbed::DsWorld& world) {
    ASSERT_EQ(world.accounts.size(), 1u);
    user_id = world.accounts.begin()->first;
    EXPECT_TRUE(world.accounts.begin()->second.account_id_pub) << "the identity was accepted";
    EXPECT_TRUE(world.devices.empty());
  });
  // Stored before the registration was tried, so the next sign-in can use the same id.
  const std::string device_id = *keystore_text(*laptop, "device_id", user_id);

  auto resumed = sign_in(laptop, "gus@example.test");
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The failed attempt returned an error and no key, so the key has to be handed out now or the
  // user would have no way to recover the account.
  ASSERT_TRUE(resumed->new_secret_key) << "the Secret Key nobody saw yet";
  EXPECT_TRUE(std::regex_match(std::string(resumed->new_secret_key->view()), kSecretKeyForm));
  EXPECT_FALSE(resumed->enrollment_required);
  on_world([&](testbed::DsWorld& world) {
    ASSERT_EQ(world.devices.size(), 1u);
    // The map holds one device, under the id kept from the failed attempt.
    EXPECT_EQ(world.devices.begin()->first, std::make_pair(user_id, device_id));
  });
  // The resumed sign-in sends no second identity; the one accepted before stays the account's.
  EXPECT_EQ(logged("/v1/auth/establish-identity").size(), 1u);
  EXPECT_TRUE(run(laptop->ds().otp_session.get()));

  // The Secret Key shown is the one the service's sealed seed opens with, and that seed's
  // key is the published one: what was sent and what was shown come from one bootstrap.
  on_world([&](testbed::DsWorld& world) {
    const auto& sealed = world.sealed_identities.at(user_id);
    auto normalized = core::normalize_secret_key(resumed->new_secret_key->view());
    ASSERT_TRUE(normalized);
    // Repeats by hand what a recovery does: normalise the key, derive the wrapping key with the
    // blob's salt, then open the seed with the blob's nonce and no associated data.
    const auto wrap_key = core::derive_account_key_wrap_key(*normalized, *api::base64_decode(sealed["salt"].get<std::string>()));
    auto seed = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, crypto::ByteView(wrap_key.data(), 32),
                                  *api::base64_decode(sealed["nonce"].get<std::string>()), {},
                                  *api::base64_decode(sealed["wrapped_key"].get<std::string>()));
    ASSERT_TRUE(seed) << "the shown Secret Key opens the sealed seed";
    auto public_key = core::account_id_pub_from_seed(*seed);
    ASSERT_TRUE(public_key);
    EXPECT_EQ(api::base64_encode(*public_key), *world.accounts.at(user_id).account_id_pub);
  });
  auto third = sign_in(laptop, "gus@example.test");
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->new_secret_key) << "shown again while no PIN holds the keys";
  // The same key comes back, so a user who noted it the first time is not left with a wrong one.
  EXPECT_EQ(third->new_secret_key->view(), resumed->new_secret_key->view());
}

// The program closed (or was killed) at each step of a first sign-in after the code was
// accepted: the next run on the same folder, with nothing in memory, either resumes the
// sign-in or starts it afresh; every road ends with a first PIN that opens the account, and
// the Secret Key shown is the one the service's sealed seed opens with.
TEST_F(SignIn, AFirstSignInStoppedBeforeThePinResumesInTheNextRun) {
  struct Case {
    const char* stopped;
    const char* refused_path;  // the request that fails, as a crash right before it would leave it
  };
  // A null path means that no request fails: the sign-in answers normally and the program stops
  // afterwards.
  const Case cases[] = {
      {"before the identity was sent", "/v1/auth/establish-identity"},
      {"after the identity, before the registration", "/v1/auth/register-device"},
      {"after the sign-in answered, before the PIN", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has an account and a folder of its own, so nothing kept by one of them can help
    // the next.
    const std::string email = "run" + std::to_string(++n) + "@example.test";
    const std::string folder = "laptop" + std::to_string(n);
    auto first_run = device(folder);
    if (c.refused_path) override_once(c.refused_path, 500, "gone");
    auto first = sign_in(first_run, email);
    // The first sign-in must succeed exactly when no request was told to fail.
    ASSERT_EQ(first.has_value(), c.refused_path == nullptr) << c.stopped;
    // Closes the first program; the next device() builds a new state from the same folder.
    devices_.clear();

    auto next_run = device(folder);
    auto session = run(get_session(next_run));
    ASSERT_TRUE(session) << c.stopped;
    std::optional<std::string> shown;
    // Both roads are permitted. A stored session resumes and offers the key again, while an empty
    // answer means signing in once more, which must offer a key as well.
    if (*session) {
      EXPECT_FALSE((*session)->enrollment_required) << c.stopped;
      ASSERT_TRUE((*session)->new_secret_key) << c.stopped << ": the Secret Key is offered again";
      shown = std::string((*session)->new_secret_key->view());
    } else {
      auto again = sign_in(next_run, email);
      ASSERT_TRUE(again) << c.stopped << ": " << again.error().display();
      EXPECT_FALSE(again->enrollment_required) << c.stopped;
      ASSERT_TRUE(again->new_secret_key) << c.stopped;
      shown = std::string(again->new_secret_key->view());
    }
    std::string user_id;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& [id, account] : world.accounts) {
        // Looked up by address, because a sign-in that failed returned no user id.
        if (account.email == email) user_id = id;
      }
      const auto& sealed = world.sealed_identities.at(user_id);
      auto normalized = core::normalize_secret_key(*shown);
      ASSERT_TRUE(normalized);
      const auto wrap_key =
          core::derive_account_key_wrap_key(*normalized, *api::base64_decode(sealed["salt"].get<std::string>()));
      auto seed = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, crypto::ByteView(wrap_key.data(), 32),
                                    *api::base64_decode(sealed["nonce"].get<std::string>()), {},
                                    *api::base64_decode(sealed["wrapped_key"].get<std::string>()));
      EXPECT_TRUE(seed) << c.stopped << ": the Secret Key shown opens the sealed seed";
      std::size_t devices = 0;
      // The testbed still holds the accounts of the earlier cases, so only this user's devices are
      // counted.
      for (const auto& [key, d] : world.devices) devices += key.first == user_id ? 1 : 0;
      EXPECT_EQ(devices, 1u) << c.stopped << ": one device, registered";
    });

    // Setting the first PIN closes the interrupted sign-in: it wraps the keys and publishes the
    // certificate, and both are checked below.
    auto pinned = run(set_pin(next_run, std::nullopt, core::SecretText("2580")));
    ASSERT_TRUE(pinned) << c.stopped << ": " << pinned.error().display();
    // These are the plain entries that served as the way back until now. Left in place, they would
    // give the keys to whoever can read the keystore, PIN or not.
    for (const char* plain : {"db_key", "account_id_key", "pending_secret_key"}) {
      EXPECT_FALSE(keystore_text(*next_run, plain, user_id)) << c.stopped << ": " << plain << " is wrapped now";
    }
    on_world([&](testbed::DsWorld& world) {
      for (const auto& [key, d] : world.devices) {
        if (key.first == user_id) {
          EXPECT_TRUE(d.cert) << c.stopped << ": the device's certificate is published";
        }
      }
    });
    // Opened once more from disk, so the answer comes from what was stored and not from memory.
    devices_.clear();
    auto after_pin = run(get_session(device(folder)));
    ASSERT_TRUE(after_pin && *after_pin);
    EXPECT_FALSE((*after_pin)->new_secret_key) << c.stopped << ": not offered once the PIN is set";
    EXPECT_FALSE((*after_pin)->enrollment_required) << c.stopped;
    devices_.clear();
  }
}

// A first sign-in stopped before its identity reached the service, and the account's
// identity made on another device meanwhile: the kept keys are not the account's, so they
// go, and this device signs in as one without the key (registered, told to enrol).
TEST_F(SignIn, KeptKeysOfAnotherIdentityStepAside) {
  auto laptop = device("laptop");
  // The laptop has made its keys and kept them, but the service has not accepted them.
  override_once("/v1/auth/establish-identity", 500, "gone");
  ASSERT_FALSE(sign_in(laptop, "lee@example.test"));
  // The service still sees an account without an identity, so the desktop becomes the first device
  // and its keys become the account's.
  ASSERT_TRUE(sign_in(device("desktop"), "lee@example.test"));
  devices_.clear();

  auto next_run = device("laptop");
  auto again = sign_in(next_run, "lee@example.test");
  ASSERT_TRUE(again) << again.error().display();
  // The laptop's kept seed does not belong to the published identity. Resuming with it would show
  // a Secret Key that does not open the account.
  EXPECT_TRUE(again->enrollment_required);
  EXPECT_FALSE(again->new_secret_key);
  for (const char* plain : {"db_key", "account_id_key", "pending_secret_key"}) {
    EXPECT_FALSE(keystore_text(*next_run, plain, again->id)) << plain;
  }
  on_world([&](testbed::DsWorld& world) {
    std::size_t devices = 0;
    // Adds one for each device whose key begins with this user's id.
    for (const auto& [key, d] : world.devices) devices += key.first == again->id ? 1 : 0;
    EXPECT_EQ(devices, 2u) << "the laptop is registered beside the desktop";
  });
}

// Binding a device without the account key: a stored id other than the proposal gives way
// to it, and the device is registered under it; a stored id that is not UTF-8 is refused.
TEST_F(SignIn, DeviceIdBookkeeping) {
  auto laptop = device("laptop");
  auto first = sign_in(laptop, "kim@example.test");
  ASSERT_TRUE(first);
  auto desktop = device("desktop");
  std::string token;
  // The session is put into the testbed directly, so the binding is tested on a desktop that has
  // not gone through a sign-in.
  on_world([&](testbed::DsWorld& world) {
    token = "desk-session";
    world.sessions[token] = first->id;
  });
  // An id left from earlier, which differs from the one proposed below.
  ASSERT_TRUE(run(desktop->keystore().store_for_user("device_id", first->id, crypto::SecretBytes(crypto::as_bytes("OLD-ID")))));
  auto bound = run(ensure_device_registered(desktop, first->id, "NEW-ID", core::SecretText(token)));
  ASSERT_TRUE(bound) << bound.error().display();
  // The proposal has to win in the keystore, in memory and on the service alike, since the session
  // was given out for that id.
  EXPECT_EQ(keystore_text(*desktop, "device_id", first->id), "NEW-ID");
  EXPECT_EQ(run(desktop->ds().device_id.get()), "NEW-ID");
  const auto flow_session = run(desktop->ds().device_flow_session.get());
  ASSERT_TRUE(flow_session);
  // The token handed in becomes the session for enrolling, as after a sign-in on a second device.
  EXPECT_EQ(flow_session->view(), token);
  on_world([&](testbed::DsWorld& world) { EXPECT_TRUE(world.devices.contains({first->id, "NEW-ID"})); });

  // The bytes 0xff and 0xfe do not occur in UTF-8, so this entry cannot be read as text.
  const std::uint8_t not_utf8[] = {'d', 0xff, 0xfe};
  ASSERT_TRUE(run(desktop->keystore().store_for_user("device_id", "u-bad", crypto::SecretBytes(crypto::ByteView(not_utf8)))));
  // Loading, registering and binding are all tried on the damaged entry. Each must report it;
  // replacing it without a word would give the device a new id.
  auto loaded = run(load_or_create_device_id(desktop, "u-bad", "P"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("corrupt device_id in keystore: ")) << loaded.error().display();
  auto registered = run(register_device_id(desktop, "u-bad"));
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().display().starts_with("corrupt device_id in keystore: "));
  EXPECT_FALSE(run(ensure_device_registered(desktop, "u-bad", "P", core::SecretText(token))));
}

// A verify-otp answer whose user id could name a path, or whose username is no handle (too
// long, control characters, an escape sequence, a direction override, a space), is refused
// before anything is stored or sent on; one too large to hold is refused by its size.
TEST_F(SignIn, MalformedAccountFieldsStoreNothing) {
  // 50 MiB lies far above the answer limit of 4194304 bytes. The 3 MiB name in the table, 3145728
  // bytes, fits below that limit and so has to be caught by the check of the name itself.
  const std::string huge(50 * 1024 * 1024, 'm');
  // The row with the bell is a raw string, so the escapes are decoded from the JSON: 3 bytes of
  // "hal", 1 for the bell, 1 for the escape, 4 of "[31m", 3 for the override and 4 of "root" are
  // the 16 bytes reported. A length of 33 is refused too.
  const struct {
    std::string name, user_id, username, error;
  } cases[] = {
      {"a path for a user id", "../x", "hal", "verify-otp returned a malformed user_id (4 bytes); refusing to sign in"},
      // An answer this large is refused by the request's answer limit before it is held.
      {"50 MiB of username", "u0hal", huge,
       "ds_post /v1/auth/verify-otp decode: answer refused: larger than the 4194304 bytes this request accepts"},
      {"3 MiB of username", "u0hal", std::string(3 * 1024 * 1024, 'm'),
       "/v1/auth/verify-otp answered a `username` that is not a handle (3145728 bytes); nothing of the answer was kept"},
      {"a bell, an escape and an override", "u0hal", R"(hal\u0007\u001b[31m\u202eroot)",
       "/v1/auth/verify-otp answered a `username` that is not a handle (16 bytes); nothing of the answer was kept"},
      {"a space", "u0hal", "hal 9000",
       "/v1/auth/verify-otp answered a `username` that is not a handle (8 bytes); nothing of the answer was kept"},
      {"33 bytes", "u0hal", std::string(33, 'h'),
       "/v1/auth/verify-otp answered a `username` that is not a handle (33 bytes); nothing of the answer was kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the folder, so each case starts from an empty one.
    auto laptop = device("laptop-" + std::to_string(&c - cases));
    // The answer claims a new account without an identity. Were it accepted, the sign-in would go
    // on to create one.
    override_once("/v1/auth/verify-otp", 200,
                  R"({"user_id":")" + c.user_id + R"(","username":")" + c.username +
                      R"(","is_new_account":true,"has_identity":false,"session_token":"t","session_expires_at":1})");
    auto r = sign_in(laptop, "hal@example.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // No index file and no session: the refusal comes before the first write.
    EXPECT_FALSE(fs::exists(laptop->paths().server_data_dir() / "accounts.json"));
    EXPECT_FALSE(run(laptop->ds().otp_session.get()));
  }
  // Checked once after the loop, because the testbed's log covers the requests of all the cases.
  EXPECT_TRUE(logged("/v1/auth/establish-identity").empty());
  EXPECT_TRUE(logged("/v1/auth/register-device").empty());
}

TEST_F(SignIn, WrongCodesThenTooManyAttempts) {
  auto laptop = device("laptop");
  ASSERT_TRUE(run(request_otp(laptop, "ivy@example.test", "en")));
  const std::string code = mailed_code("ivy@example.test");
  // Picks a code that is sure to differ from the mailed one.
  const std::string wrong = code == "999999" ? "888888" : "999999";
  for (int i = 0; i < 5; ++i) {
    auto r = run(verify_otp(laptop, "ivy@example.test", wrong));
    ASSERT_FALSE(r);
    EXPECT_EQ(core::core_error_to_string(r.error()), "core_error:otp_invalid: Invalid code. Please check and try again.");
  }
  // The right code comes too late: after five wrong tries it is refused like any other, so
  // guessing cannot go on until a hit.
  auto sixth = run(verify_otp(laptop, "ivy@example.test", code));
  ASSERT_FALSE(sixth);
  EXPECT_EQ(core::core_error_to_string(sixth.error()),
            "core_error:otp_too_many_attempts: Too many attempts. Please request a new code.");
}

TEST_F(SignIn, SessionAtStartFollowsTheIndexAndTheService) {
  auto laptop = device("laptop");
  // The call itself succeeds and holds an empty value, which is the answer for a device without an
  // account and not an error.
  EXPECT_FALSE(*run(get_session(laptop))) << "nobody signed in yet";
  EXPECT_FALSE(*run(peek_last_account(laptop)));
  EXPECT_FALSE(fs::exists(laptop->paths().server_data_dir() / "accounts.json")) << "nothing written";
  auto user = sign_in(laptop, "jo@example.test");
  ASSERT_TRUE(user);

  // Another run on the same folder: the session comes from the index and keystore.
  auto restarted = device("laptop");
  // What the start draws the PIN page from before asking: the index alone, in any run, with
  // the service in reach or not.
  for (const auto& run_of : {restarted, device("laptop", "https://127.0.0.1:1")}) {
    const auto peeked = run(peek_last_account(run_of));
    ASSERT_TRUE(peeked && *peeked);
    // The account counts as locked in a fresh run, whatever the service might say about it.
    EXPECT_EQ(last_account_json(**peeked),
              (api::ordered_json{{"user_id", user->id}, {"username", user->username}, {"is_unlocked", false}}));
  }
  auto session = run(get_session(restarted));
  ASSERT_TRUE(session && *session) << (session ? "null" : session.error().display());
  EXPECT_EQ((*session)->id, user->id);
  EXPECT_EQ((*session)->email, "jo@example.test");
  ASSERT_TRUE((*session)->new_secret_key) << "no PIN yet: the first sign-in resumes";
  EXPECT_EQ((*session)->new_secret_key->view(), user->new_secret_key->view());
  EXPECT_FALSE((*session)->enrollment_required) << "the keystore holds the new keys until the PIN";
  // The id is read back from the keystore into memory, so the new run goes on as the same device.
  EXPECT_EQ(run(restarted->ds().device_id.get()), keystore_text(*restarted, "device_id", user->id));

  // A second device of the account that holds no account key must enrol, also in a later run.
  ASSERT_TRUE(sign_in(device("desktop"), "jo@example.test"));
  auto desktop_session = run(get_session(device("desktop")));
  ASSERT_TRUE(desktop_session && *desktop_session);
  EXPECT_TRUE((*desktop_session)->enrollment_required);
  EXPECT_FALSE((*desktop_session)->new_secret_key);

  // The service out of reach: answered from accounts.json, without enrollment_required.
  auto offline = device("laptop", "https://127.0.0.1:1");
  session = run(get_session(offline));
  ASSERT_TRUE(session && *session);
  // Whether enrolment is needed is for the service to say. Without its answer the user must not be
  // sent to enrol, so the member stays off and the failed probe goes to the log.
  EXPECT_FALSE((*session)->enrollment_required);
  EXPECT_NE(log_text().find("[session] account probe failed ("), std::string::npos);

  // The service forgot the account: null, and the index drops it.
  on_world([](testbed::DsWorld& world) { world = testbed::DsWorld{}; });
  session = run(get_session(restarted));
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);
  auto index = core::load_accounts_index(restarted->paths());
  ASSERT_TRUE(index);
  // The entry and the pointer to the last user go together; a pointer left behind would name an
  // account that is no longer listed.
  EXPECT_TRUE(index->accounts.empty());
  EXPECT_FALSE(index->last_active_user);
  EXPECT_FALSE(*run(peek_last_account(restarted)));
}

TEST_F(SignIn, SessionAtStartStopsWhileTheKeychainHoldingTheKeysCannotBeReached) {
  // An account whose keys went to the keychain, started where there is none (this process has
  // no session bus): not a new device, and nothing is written in the keychain's place.
  auto desk = device("desk");
  const fs::path dir = desk->paths().server_data_dir();
  core::AccountsIndex index;
  // The index and the marker are written by hand, which gives the folder of an account used before
  // without needing a keychain to create it.
  index.accounts.push_back(core::AccountInfo{.user_id = "u-away", .username = "away", .last_seen = "2026-12-01T10:00:00Z"});
  index.last_active_user = "u-away";
  ASSERT_TRUE(core::save_accounts_index_in(dir, index));
  ASSERT_TRUE(core::keystore::write_backend_marker(dir, core::KeystoreBackend::Keyring));

  auto session = run(get_session(desk));
  // An error and not an empty session: empty would mean that nobody is signed in, and the start
  // would then treat the account as new.
  ASSERT_FALSE(session);
  EXPECT_EQ(core::core_error_to_string(session.error()),
            core::core_error_to_string(core::CoreError::user(core::CoreErrorCode::KeyringUnavailable)));
  // No key file was started beside the keychain, and the index is unchanged, so the account is
  // found again once the keychain can be reached.
  EXPECT_FALSE(fs::exists(dir / "keystore.pks"));
  EXPECT_EQ(*core::load_accounts_index_in(dir), index);
  EXPECT_FALSE(run(desk->ds().device_id.get())) << "no device id was made up for the account";
}

TEST_F(SignIn, LegacyAddressesMoveIntoTheKeystore) {
  auto laptop = device("laptop");
  const fs::path dir = laptop->paths().server_data_dir();
  core::AccountsIndex index;
  // The third value in a row is the address as older index files kept it. u1 has it only there, u2
  // also has one in the keystore, and u3 has none.
  index.accounts = {{"u1", "one", "one@example.test", std::nullopt, "2024-01-01T00:00:00Z"},
                    {"u2", "two", "two@example.test", std::nullopt, "2025-01-01T00:00:00Z"},
                    {"u3", "three", std::nullopt, std::nullopt, "2023-01-01T00:00:00Z"}};
  index.last_active_user = "u2";
  ASSERT_TRUE(core::save_accounts_index_in(dir, index));
  // Differs from the address in the file, so the result shows which of the two was taken.
  ASSERT_TRUE(run(laptop->keystore().store_for_user("login_email", "u2", crypto::SecretBytes(crypto::as_bytes("kept@example.test")))));

  auto known = run(list_known_accounts(laptop));
  ASSERT_TRUE(known) << known.error().display();
  ASSERT_EQ(known->accounts.size(), 3u);
  // Carried over from the file, which no longer holds it after this call.
  EXPECT_EQ(known->accounts[0].email, "one@example.test");
  EXPECT_EQ(known->accounts[1].email, "kept@example.test") << "the keystore's address stays";
  EXPECT_FALSE(known->accounts[2].email);
  EXPECT_EQ(known->last_active_user, "u2");
  EXPECT_EQ(read_all(dir / "accounts.json").find("\"email\""), std::string::npos) << "erased from the file";
  // An account without an address is still written with a null email, so the reader finds the same
  // members in each entry.
  EXPECT_EQ(known_accounts_json(*known)["accounts"][2].dump(),
            R"({"user_id":"u3","username":"three","email":null,"avatar_url":null,"last_seen":"2023-01-01T00:00:00Z"})");
}

TEST_F(SignIn, KnownAccountsAndDeviceIdBeforeAnySignIn) {
  auto laptop = device("laptop");
  auto known = run(list_known_accounts(laptop));
  ASSERT_TRUE(known);
  // Before any sign-in the list is empty and the last user is null; a missing index file is not an
  // error.
  EXPECT_EQ(known_accounts_json(*known).dump(), R"({"accounts":[],"last_active_user":null})");
  // Asking for the device id gives nothing and does not make one up; an id comes with the first
  // sign-in.
  EXPECT_FALSE(run(get_device_id(laptop)));
}

}  // namespace
}  // namespace venlox::engine
