// The steps of the session fixtures most engine tests derive from (the key-file session, the
// logged state, the MLS testbed device, its member of another account and their joined group),
// compiled once for the whole test program: defined in their headers, every unit of the
// program compiled them again.
#include "joined_group_fixture.hpp"
#include "key_file_session.hpp"
#include "logged_state_fixture.hpp"
#include "mls_testbed_fixture.hpp"
#include "welcome_member_fixture.hpp"

namespace venlox::engine::testing {

// Dropping the session bus and display variables keeps the tests away from the desktop's own
// keyring, and the fixed machine id gives the keystore the same value on every host. All three
// must be in place before Session::open. They change the whole process and are not restored
// afterwards.
void KeyFileSessionTest::open_session(core::AppConfig config, std::shared_ptr<core::ProcessContext> process) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "engine-key-file-test", 1);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite, test name and process id keep parallel runs apart, as in "venlox-Suite-Name-4711".
  // Whatever an earlier run left under the same name is removed first.
  dir_ = std::filesystem::temp_directory_path() /
         ("venlox-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  session_ = Session::open(std::move(config), std::move(process), dir_);
}

// The fixture lets go of the session before deleting the directory it works in. The error_code
// overload keeps a failed delete from throwing out of the teardown.
void KeyFileSessionTest::TearDown() {
  session_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void KeyFileSessionTest::store(std::string_view entry, const std::string& user, const crypto::Bytes& value) {
  auto stored = run(state().keystore().store_for_user(std::string(entry), user, crypto::SecretBytes(value)));
  // ASSERT leaves only this helper; a caller that must not go on has to check HasFatalFailure
  // itself.
  ASSERT_TRUE(stored) << stored.error().display();
}

// The outer result tells whether the load worked, the inner optional whether the entry exists.
// Both a failure and a missing entry return nullopt, but only the failure also fails the test.
std::optional<crypto::Bytes> KeyFileSessionTest::entry(std::string_view name, const std::string& user) {
  auto loaded = run(state().keystore().load_for_user(std::string(name), user));
  EXPECT_TRUE(loaded) << loaded.error().display();
  if (!loaded || !*loaded) return std::nullopt;
  return crypto::Bytes((*loaded)->view().begin(), (*loaded)->view().end());
}

// Reads the log as it stands at the moment of the call. If there is no log file the text is empty,
// so a test looking for the absence of a line should also know that something was logged.
std::string KeyFileSessionTest::log_text() {
  std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts the account keys straight into memory, with no PIN and no stored entry involved.
void KeyFileSessionTest::unlock(const std::string& user, const crypto::Bytes& seed) {
  run(state().unlocked_keys().set(core::new_unlocked_keys(user, seed)));
}

void LoggedStateTest::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = std::filesystem::temp_directory_path() /
         ("venlox-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "logs");
  // If this fails, SetUp ends with state_ still null, which is why TearDown tests it.
  ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
  state_ = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                  std::make_shared<core::DataPaths>(dir_, true));
  set_up_session(*state_);
}

void LoggedStateTest::TearDown() {
  // The database is closed while the state still exists, then the state goes, and only then the
  // directory with the files.
  if (state_) state_->db()->connection.reset();
  state_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Opt-in step for tests that need a database; SetUp leaves the slot empty. The lock is a member
// because it has to outlast this call. The returned reference points into the state's slot and
// ends when TearDown resets the connection.
core::db::Connection& LoggedStateTest::open_database() {
  lock_ = std::make_unique<core::StateLock>(dir_ / "state.lock");
  auto conn = core::db::open_local_database(dir_, "u1", std::vector<std::uint8_t>(32, 5), *lock_);
  EXPECT_TRUE(conn) << conn.error().display();
  state_->db()->connection.emplace(std::move(*conn));
  return *state_->db()->connection;
}

std::string LoggedStateTest::log_text() {
  std::ifstream in(dir_ / "logs" / "venlox.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Brings device d1 to the point where it can do MLS work: session, log and database first, then
// the local identity, then the account on the service, the device registration and finally the
// certificate. Each step relies on those before it, and a failed ASSERT ends the sequence early,
// so derived fixtures check for that before going on.
void MlsTestbedTest::SetUp() {
  open_session(session_config(), testbed_process(runtime_, testbed_.pin()));
  std::filesystem::create_directories(dir_ / "logs");
  ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
  lock_ = std::make_unique<core::StateLock>(state().paths().server_data_dir() / "state.lock");
  // The database sits under a fixed 32-byte key of sevens; the other member's device uses eights.
  auto conn = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), *lock_);
  ASSERT_TRUE(conn) << conn.error().display();
  state().db()->connection.emplace(std::move(*conn));
  state().db_generation().fetch_add(1);
  // The device id and user are set by hand in place of a sign-in, and match the ones registered
  // and certified below.
  run(state().ds().device_id.set(kMlsDevice));
  run(state().ds().signed_in_user.set(core::SignedInSession{kMlsUser}));

  // The service must know the account and the session token before the device registers with them.
  // The public key comes from the same seed that is unlocked below, so the certificate made with
  // it fits the account.
  seed({{"accounts",
         {{{"user_id", kMlsUser},
           {"identity_version", 1},
           {"account_id_pub", api::base64_encode(public_key_of(kMlsAccountSeed))}}}},
        {"sessions", {{"session-u1", kMlsUser}}}});
  auto registered = run(core::ds_register_device(handle(), core::SecretText("session-u1"),
                                                 core::RegisterDeviceRequest{kMlsDevice, "Linux desktop"}));
  ASSERT_TRUE(registered) << registered.error().display();
  run(state().ds().otp_session.set(core::SecretText("session-u1")));
  unlock(kMlsUser, kMlsAccountSeed);
  auto published = run(ensure_device_cert(handle(), kMlsUser, kMlsDevice, std::nullopt));
  // A successful call may still report that it published nothing. On a fresh device that counts as
  // a failure here, and the message tells the two cases apart.
  ASSERT_TRUE(published && *published) << (published ? "nothing published" : published.error().display());
}

core::AppConfig MlsTestbedTest::session_config() { return testbed_config(testbed_.https_url("")); }

// The world belongs to the server, so it is changed on the server's thread. `error` is captured by
// reference and read right after, which relies on the call returning only when the function has
// run. Fixtures call this several times, adding accounts first and conversations later.
void MlsTestbedTest::seed(const nlohmann::json& world) {
  std::optional<std::string> error;
  testbed_.on_server_thread([&](testbed::Server& s) { error = testbed::seed_ds_world(s.state().ds, world); });
  ASSERT_FALSE(error) << *error;
}

// Replaces one answer of the service: with uses_left at 1 the override is spent after a single
// match. `body_holds` narrows it to requests whose body contains that text; without it the path
// alone decides.
void MlsTestbedTest::answer_once(std::string_view path, unsigned status, std::string body,
                                 std::optional<std::string> body_holds) {
  testbed_.on_server_thread([&](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = std::string(path),
                                            .body_contains = std::move(body_holds),
                                            .uses_left = 1,
                                            .status = status,
                                            .body = std::move(body)});
  });
}

// Searches the log from its beginning, so requests sent during SetUp are included. A test
// interested in one step should compare the count before and after it.
std::vector<std::string> MlsTestbedTest::bodies_sent_to(std::string_view path) {
  std::vector<std::string> out;
  testbed_.on_server_thread([&](testbed::Server& s) {
    for (auto& entry : s.state().request_log.entries_since(0)) {
      if (entry["path"] == path) out.push_back(entry["body"].get<std::string>());
    }
  });
  return out;
}

void WelcomeMemberTest::SetUp() {
  MlsTestbedTest::SetUp();
  // An ASSERT in the base SetUp returns only from the base, so without this check the member would
  // be opened against a half-built fixture.
  if (HasFatalFailure()) return;
  open_peer(member_peer_, kMemberUser, kMemberDevice, kMemberAccountSeed, 8);
  member_ = member_peer_.session;
}

// Repeats the steps of MlsTestbedTest::SetUp for another device in the same process, against the
// same testbed. The account seed, user and device id are the caller's choice, so further peers can
// be opened as long as their user and device pairs differ.
void WelcomeMemberTest::open_peer(Peer& peer, const std::string& user, const std::string& device,
                                  const crypto::Bytes& account_seed, std::uint8_t db_key_byte) {
  // Lies inside dir_, so the base teardown removes it too. User u2 with device e1 gets
  // "peer-u2-e1".
  const std::filesystem::path peer_dir = dir_ / ("peer-" + user + "-" + device);
  std::filesystem::create_directories(peer_dir);
  peer.session = Session::open(state().config(), state().process_handle(), peer_dir);
  peer.lock = std::make_unique<core::StateLock>(peer.state().paths().server_data_dir() / "state.lock");
  auto conn = core::db::open_local_database(peer_dir, user, std::vector<std::uint8_t>(32, db_key_byte), *peer.lock);
  ASSERT_TRUE(conn) << conn.error().display();
  peer.state().db()->connection.emplace(std::move(*conn));
  peer.state().db_generation().fetch_add(1);
  run(peer.state().ds().device_id.set(device));
  run(peer.state().ds().signed_in_user.set(core::SignedInSession{user}));
  // The token is derived from the user, so u2 has "session-u2" and does not collide with u1's.
  const std::string session_token = "session-" + user;
  seed({{"accounts",
         {{{"user_id", user},
           {"identity_version", 1},
           {"account_id_pub", api::base64_encode(public_key_of(account_seed))}}}},
        {"sessions", {{session_token, user}}}});
  auto registered = run(core::ds_register_device(peer.handle(), core::SecretText(session_token),
                                                 core::RegisterDeviceRequest{device, "Linux desktop"}));
  ASSERT_TRUE(registered) << registered.error().display();
  // The keys have to be unlocked before the certificate step, as for u1.
  run(peer.state().unlocked_keys().set(core::new_unlocked_keys(user, account_seed)));
  auto published = run(ensure_device_cert(peer.handle(), user, device, std::nullopt));
  ASSERT_TRUE(published && *published) << (published ? "nothing published" : published.error().display());
}

void WelcomeMemberTest::TearDown() {
  // member_ is a second reference to the session held in member_peer_. Both are dropped before the
  // base removes the directory that contains the peer's files.
  member_.reset();
  member_peer_ = Peer{};
  MlsTestbedTest::TearDown();
}

// Creates only the service's record, with both users on the roster from the same moment. The MLS
// group itself comes from member_group, and its commits are posted against this record.
void WelcomeMemberTest::seed_conversation(const std::string& id) {
  seed({{"conversations",
         {{{"id", id},
           {"kind", "group"},
           {"roster",
            {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
             {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
}

// Creates the group in the member's database with the member as its sole participant, at epoch 0.
// signer_ is left holding the key that matches the group's leaf, because later commits and
// messages are signed with it; another call replaces it.
grovekit::MlsGroup WelcomeMemberTest::member_group(const std::string& conversation_id, bool certified) {
  auto identity =
      mls::device_signing_identity(member_db(), member().ds().signers, kMemberUser, kMemberDevice, kKpSuite);
  EXPECT_TRUE(identity) << identity.error().display();
  grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
  // The uncertified variant keeps the member's credential but pairs it with a fresh signature key,
  // so the leaf names the right device under a key its published certificate does not cover.
  if (!certified) {
    auto other = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kKpSuite));
    credential.signature_key = other->public_key();
    signer_ = std::make_unique<grovekit::SignatureKeyPair>(std::move(*other));
  } else {
    signer_ = std::make_unique<grovekit::SignatureKeyPair>(std::move(identity->signer));
  }
  // The group id is the conversation id byte for byte, so both sides can find the group by
  // conversation.
  grovekit::GroupCreateConfig config{
      kKpSuite, mls::standard_join_config(), grovekit::Bytes(conversation_id.begin(), conversation_id.end()), {}, {},
      {}};
  mls::MlsKvStorage storage(member_db());
  auto group = grovekit::create_group(storage, *signer_, credential, config);
  EXPECT_TRUE(group) << group.error().message();
  return std::move(*group);
}

// u1 must have published key packages beforehand; JoinedGroupTest does so with
// rotate_key_packages.
std::optional<grovekit::KeyPackage> WelcomeMemberTest::claim_from_u1() {
  return claim_key_package(member_handle(), kMlsUser, kMlsDevice);
}

// Returns the base64 Welcome for u1, or an empty string when no key package could be claimed.
std::string WelcomeMemberTest::add_u1(grovekit::MlsGroup& group, const std::string& conversation_id) {
  auto package = claim_from_u1();
  if (!package) return {};
  return add_device(group, conversation_id, std::move(*package), kMlsUser, kMlsDevice);
}

std::optional<grovekit::KeyPackage> WelcomeMemberTest::claim_key_package(const std::shared_ptr<core::AppState>& claimer,
                                                                         const std::string& user,
                                                                         const std::string& device) {
  auto claimed = run(core::ds_claim_key_package(claimer, user, device, 0x0052));
  EXPECT_TRUE(claimed) << claimed.error().display();
  // An answer without a package is not a test failure by itself, unlike a failed call. Both come
  // back as nullopt, so the caller decides whether a missing package matters.
  if (!claimed || !*claimed) return std::nullopt;
  auto package =
      grovekit::decode_exact_with(**claimed, [](grovekit::Reader& r) { return grovekit::read_key_package(r); });
  EXPECT_TRUE(package);
  return package ? std::optional(std::move(*package)) : std::nullopt;
}

// Builds a commit from `options`, moves the member's own group forward, then uploads the commit
// and expects status 200. The member is thus an epoch ahead before the service has answered.
// `added` names the user and device the commit brings in, and the returned text is the Welcome for
// them, empty when nobody is added.
std::string WelcomeMemberTest::submit_member_commit(grovekit::MlsGroup& group, const std::string& conversation_id,
                                                    grovekit::CommitOptions options,
                                                    std::optional<std::pair<std::string, std::string>> added,
                                                    bool publish_group_info) {
  mls::MlsKvStorage storage(member_db());
  // Any pre-shared keys the proposals refer to are read first, since the builder takes them as an
  // argument.
  auto psks = grovekit::load_commit_psks(group, storage, options);
  EXPECT_TRUE(psks);
  auto built = grovekit::build_commit(group, options, std::move(*psks), *signer_);
  EXPECT_TRUE(built) << built.error().message();
  if (!built) return {};
  auto staged = grovekit::stage_commit(group, storage, std::move(*built));
  EXPECT_TRUE(staged) << staged.error().message();
  // Read before the merge, which raises the epoch. The first commit of a new group is based on 0
  // and leaves the member at 1.
  const std::uint64_t based_on = group.epoch();
  auto merged = grovekit::merge_own_commit(group, storage);
  EXPECT_TRUE(merged) << merged.error().message();
  auto commit = grovekit::encode_mls_message(staged->commit);
  EXPECT_TRUE(commit);
  std::string welcome_text;
  std::vector<core::WelcomeDelivery> welcomes;
  // A commit yields a Welcome only if it adds someone. The text uploaded and the text returned are
  // the same, so a caller can apply it without fetching it.
  if (added) {
    EXPECT_TRUE(staged->welcome);
    auto welcome = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->welcome});
    EXPECT_TRUE(welcome);
    welcome_text = api::base64_encode(*welcome);
    welcomes.push_back({added->first, added->second, welcome_text});
  }
  // The service receives the old epoch both as the base and as the epoch being closed.
  core::CommitSubmission submission{.conversation_id = conversation_id,
                                    .generation = 0,
                                    .based_on_epoch = static_cast<std::int64_t>(based_on),
                                    .closes_epoch = static_cast<std::int64_t>(based_on),
                                    .sender_id = kMemberUser,
                                    .commit = api::base64_encode(*commit),
                                    .added_user_id = added ? std::optional(added->first) : std::nullopt,
                                    .added_device_ids = added ? std::optional(added->second) : std::nullopt,
                                    .group_info = std::nullopt,
                                    .welcomes = std::move(welcomes)};
  // Group info is attached only on request, and before the body is written, because the body is a
  // snapshot of the submission.
  if (publish_group_info) {
    EXPECT_TRUE(staged->group_info);
    auto info = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->group_info});
    EXPECT_TRUE(info);
    submission.group_info = api::base64_encode(*info);
  }
  auto body = core::write_request_body(api::to_wire_json(submission), "ds_post");
  auto answer =
      run(core::ds_post(std::move(*body), member_handle(), std::string(core::kCommitsPath), core::RequestClass::Write));
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? std::to_string(answer->status) : answer.error().display());
  return welcome_text;
}

// Encrypts without sending. Sealing moves the sending ratchet on, so the same text sealed twice
// gives different bytes, and `group` must be the live group and not a copy. Empty bytes mean a
// step failed.
crypto::Bytes WelcomeMemberTest::member_seals(grovekit::MlsGroup& group, std::string_view text) {
  auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(framed);
  if (!framed) return {};
  mls::MlsKvStorage storage(member_db());
  auto sealed = grovekit::create_message(group, storage, *signer_, *framed);
  EXPECT_TRUE(sealed) << sealed.error().message();
  if (!sealed) return {};
  auto encoded = grovekit::encode_mls_message(*sealed);
  EXPECT_TRUE(encoded);
  return encoded ? std::move(*encoded) : crypto::Bytes{};
}

// Seals and sends in one step. The envelope carries the fixed sealed sender in place of the
// member's id, and the ciphertext travels as hex, whereas commits use base64.
void WelcomeMemberTest::member_posts(grovekit::MlsGroup& group, const std::string& conversation_id,
                                     const std::string& id, std::string_view text) {
  const crypto::Bytes encoded = member_seals(group, text);
  ASSERT_FALSE(encoded.empty());
  core::SendEnvelopeRequest request{.id = id,
                                    .conversation_id = conversation_id,
                                    .sender_id = std::string(core::kSealedSender),
                                    .ciphertext = core::hex_lower(encoded),
                                    .sent_at = "2026-01-01T00:00:00+00:00",
                                    .generation = 0,
                                    .epoch = static_cast<std::int64_t>(group.epoch())};
  auto sent = run(core::ds_send_message(member_handle(), std::move(request)));
  ASSERT_TRUE(sent) << sent.error().display();
}

std::string WelcomeMemberTest::add_device(grovekit::MlsGroup& group, const std::string& conversation_id,
                                          grovekit::KeyPackage package, const std::string& user,
                                          const std::string& device) {
  grovekit::CommitOptions add;
  // The commit consists of a single Add, and the same user and device address the Welcome. The
  // package has to belong to that pair, or the Welcome would reach a device that cannot open it.
  add.own_proposals.push_back(grovekit::AddProposal{std::move(package)});
  return submit_member_commit(group, conversation_id, std::move(add), std::pair(user, device));
}

// Edits the service's record directly. The member's session is not told and its leaf stays in the
// group, which lets a test look at how u1 treats a revoked device that is still a member. The
// device must be registered, since at() throws otherwise.
void WelcomeMemberTest::revoke_member_device(std::string at) {
  on_world([&](testbed::DsWorld& world) {
    auto& device = world.devices.at({kMemberUser, kMemberDevice});
    device.revoked = true;
    device.revoked_at = std::move(at);
  });
}

// For commits made by others; the member's own are merged where they are built. The commit has to
// fit the group's current epoch, or staging refuses it and the test fails.
void WelcomeMemberTest::member_applies(grovekit::MlsGroup& group, grovekit::ByteView commit) {
  auto message =
      grovekit::decode_exact_with(commit, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  ASSERT_TRUE(message);
  mls::MlsKvStorage storage(member_db());
  auto staged = grovekit::stage_received_commit(group, storage, *message);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_TRUE(grovekit::merge_commit_into_group(group, storage, std::move(*staged)));
}

// Lets the member catch up from the service's log of generation 0. If no commit carries that epoch
// the text stays empty, and the check below fails with the epoch in its message.
void WelcomeMemberTest::member_takes_logged_commit(grovekit::MlsGroup& group, const std::string& id,
                                                   std::int64_t epoch) {
  std::string text;
  on_world([&](testbed::DsWorld& world) {
    for (const auto& commit : world.conversations[id].generations[0].commits) {
      if (commit.epoch == epoch) text = commit.commit;
    }
  });
  auto bytes = api::base64_decode(text);
  ASSERT_TRUE(bytes && !bytes->empty()) << "no commit at epoch " << epoch;
  member_applies(group, crypto::Bytes(bytes->begin(), bytes->end()));
}

// Loads a fresh copy from the device's database, so a test sees what was persisted and not what
// some object in memory holds. A closed database and a group that cannot be loaded both give
// nullopt.
std::optional<grovekit::MlsGroup> WelcomeMemberTest::stored_group(core::AppState& device,
                                                                  const std::string& conversation_id) {
  // The id is taken by value so the coroutine owns it across its suspension at the lock.
  auto load = [](core::AppState& device, std::string id) -> boost::asio::awaitable<std::optional<grovekit::MlsGroup>> {
    auto turn = co_await device.db()->mutex.lock();
    if (!device.db()->connection) co_return std::nullopt;
    auto loaded = mls::load_mls_group(*device.db()->connection, id, 0);
    if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) co_return std::move(*group);
    co_return std::nullopt;
  };
  // Blocks until the load is done, which also keeps `device` and the lambda alive for the
  // coroutine. It must not be called from the thread that runs this executor, as the load would
  // then never get its turn.
  return boost::asio::co_spawn(device.executor(), load(device, conversation_id), boost::asio::use_future).get();
}

// The exported secret depends on the epoch's key schedule, so two members obtain equal bytes only
// when they share the same group state. Comparing u1's with the member's shows that both followed
// the same commits.
crypto::Bytes WelcomeMemberTest::exported(const grovekit::MlsGroup& group) {
  auto secret = grovekit::export_secret(group, "venlox-file-kek", {}, 32);
  EXPECT_TRUE(secret);
  return crypto::Bytes(secret->view().begin(), secret->view().end());
}

std::vector<std::string> WelcomeMemberTest::waiting_welcome_ids() {
  std::vector<std::string> ids;
  on_world([&](testbed::DsWorld& world) {
    for (const auto& [id, conversation] : world.conversations) {
      for (const auto& w : conversation.welcomes) {
        // Limited to Welcomes for u1's device that are still unacknowledged, across all
        // conversations.
        if (!w.acknowledged && w.user_id == kMlsUser && w.device_id == kMlsDevice) ids.push_back(w.id);
      }
    }
  });
  return ids;
}

// Ends with u1 and the member in one group at the same epoch. The key packages must be published
// before the member claims one, and the conversation must exist before the commit that adds u1 is
// posted.
void JoinedGroupTest::SetUp() {
  WelcomeMemberTest::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(run(mls::rotate_key_packages(handle(), kMlsUser, kMlsDevice, std::nullopt)));
  seed_conversation(kConversation);
  member_group_.emplace(member_group(kConversation));
  const std::string welcome = add_u1(*member_group_, kConversation);
  ASSERT_FALSE(welcome.empty());
  auto bytes = api::base64_decode(welcome);
  ASSERT_TRUE(bytes);
  // Applies the returned Welcome directly to u1's database. The copy uploaded with the commit is
  // not acknowledged by this step.
  auto joined = mls::apply_welcome(db(), crypto::Bytes(bytes->begin(), bytes->end()), kConversation);
  ASSERT_TRUE(joined) << joined.error().display();
  // Creation is epoch 0 and the commit adding u1 makes it 1, so any other value means the join
  // went wrong.
  ASSERT_EQ(epoch(), 1u);
}

std::optional<mls::GroupHead> JoinedGroupTest::head() {
  return under_db_lock(state(), [](core::db::Connection& db) { return mls::peek_group_head(db, kConversation, 0); });
}

// Without a group the result is the largest 64-bit value, which cannot be mistaken for a real
// epoch such as 0.
std::uint64_t JoinedGroupTest::epoch() {
  auto h = head();
  return h ? h->epoch : ~0ull;
}

// Takes the database lock itself. Code that already holds the lock calls stage_own_commit_on
// instead.
crypto::Bytes JoinedGroupTest::stage_own_commit() {
  return under_db_lock(state(), [this](core::db::Connection& db) { return stage_own_commit_on(db); });
}

// Stages without merging: the commit is pending in u1's database while the group stays at its
// current epoch. That is the state between building a commit and learning whether the service
// accepted it.
crypto::Bytes JoinedGroupTest::stage_own_commit_on(core::db::Connection& db) {
  auto ready = mls::require_mls_group(db, state().ds().signers, kConversation, 0);
  EXPECT_TRUE(ready) << ready.error().display();
  if (!ready) return {};
  grovekit::CommitOptions options;
  // Without a proposal the commit would have nothing to carry, so it is made to renew u1's own
  // leaf keys.
  options.force_self_update = true;
  mls::MlsKvStorage storage(db);
  auto psks = grovekit::load_commit_psks(ready->group, storage, options);
  auto built = grovekit::build_commit(ready->group, options, std::move(*psks), *ready->signer);
  EXPECT_TRUE(built) << built.error().message();
  auto staged = grovekit::stage_commit(ready->group, storage, std::move(*built));
  EXPECT_TRUE(staged) << staged.error().message();
  auto encoded = grovekit::encode_mls_message(staged->commit);
  EXPECT_TRUE(encoded);
  return encoded ? std::move(*encoded) : crypto::Bytes{};
}

// Wraps a commit from stage_own_commit with its upload data. Staging does not raise the epoch, so
// right after SetUp both epoch fields are 1. The commit stays as raw bytes here, while a posted
// submission holds base64. It reads the epoch under the database lock, so the caller must not hold
// that lock.
mls::StagedCommit JoinedGroupTest::staged(crypto::Bytes commit, bool migration) {
  const std::int64_t based_on = static_cast<std::int64_t>(epoch());
  return mls::StagedCommit{.migration = migration,
                           .label = "self-update",
                           .upload = {.conversation_id = kConversation,
                                      .generation = 0,
                                      .based_on_epoch = based_on,
                                      .closes_epoch = based_on,
                                      .sender_id = kMlsUser,
                                      .commit = std::move(commit),
                                      .added_user_id = std::nullopt,
                                      .added_device_ids = std::nullopt,
                                      .group_info = std::nullopt,
                                      .welcomes = {}}};
}

// Posts a self-update and returns the HTTP status instead of expecting 200, so a test can race the
// member against u1 and look at a refusal. The member's group is merged before the post and stays
// ahead even if refused: after SetUp it is based on 1 and ends at 2.
unsigned JoinedGroupTest::member_commits() {
  grovekit::CommitOptions options;
  options.force_self_update = true;
  mls::MlsKvStorage storage(member_db());
  auto psks = grovekit::load_commit_psks(*member_group_, storage, options);
  auto built = grovekit::build_commit(*member_group_, options, std::move(*psks), *signer_);
  EXPECT_TRUE(built) << built.error().message();
  auto staged_member = grovekit::stage_commit(*member_group_, storage, std::move(*built));
  EXPECT_TRUE(staged_member) << staged_member.error().message();
  // Taken before the merge, since the service must be told the epoch the commit was built on.
  const auto based_on = static_cast<std::int64_t>(member_group_->epoch());
  EXPECT_TRUE(grovekit::merge_own_commit(*member_group_, storage));
  auto commit = grovekit::encode_mls_message(staged_member->commit);
  core::CommitSubmission submission{.conversation_id = kConversation,
                                    .generation = 0,
                                    .based_on_epoch = based_on,
                                    .closes_epoch = based_on,
                                    .sender_id = kMemberUser,
                                    .commit = api::base64_encode(*commit),
                                    .added_user_id = std::nullopt,
                                    .added_device_ids = std::nullopt,
                                    .group_info = std::nullopt,
                                    .welcomes = {}};
  return post_as_member(std::string(core::kCommitsPath), api::to_wire_json(submission));
}

unsigned JoinedGroupTest::post_as_member(const std::string& path, const api::ordered_json& body) {
  auto bytes = core::write_request_body(body, "ds_post");
  auto answer = run(core::ds_post(std::move(*bytes), member_handle(), path, core::RequestClass::Write));
  EXPECT_TRUE(answer) << answer.error().display();
  // 0 stands for no answer at all and is not a valid HTTP status.
  return answer ? answer->status : 0;
}

// Gives back the opened text, or words saying why there is none, so a single string comparison in
// a test also shows the cause. It works on member_group_ itself, so changes to its ratchets carry
// over to the next call.
std::string JoinedGroupTest::member_opens(const crypto::Bytes& ciphertext) {
  auto message =
      grovekit::decode_exact_with(ciphertext, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!message) return "undecodable";
  mls::MlsKvStorage storage(member_db());
  auto processed = grovekit::process_message(*member_group_, storage, *message);
  if (!processed) return "refused: " + processed.error().message();
  const auto* data = std::get_if<grovekit::ApplicationData>(&processed->content);
  if (!data) return "not application data";
  return std::string(data->data.begin(), data->data.end());
}

std::vector<core::CommitWire> JoinedGroupTest::log_rows() {
  std::vector<core::CommitWire> rows;
  on_world([&](testbed::DsWorld& world) {
    // Looks up generation 0 of a conversation SetUp has seeded. If the generation does not exist
    // yet the list is empty.
    if (auto* g = testbed::find_generation(world.conversations.at(kConversation), 0)) rows = g->commits;
  });
  return rows;
}

// Like answer_once, but for message sends only and for a chosen number of requests, such as
// several failures in a row before a retry gets through.
void JoinedGroupTest::answer(unsigned status, std::string body, unsigned times) {
  testbed_.on_server_thread([&](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = "/v1/messages/send",
                                            .uses_left = times,
                                            .status = status,
                                            .body = std::move(body)});
  });
}

std::vector<testbed::DsEnvelope> JoinedGroupTest::logged() {
  std::vector<testbed::DsEnvelope> out;
  on_world([&](testbed::DsWorld& world) {
    // Uses find so that looking does not create a log; before the first message the result is
    // empty.
    if (auto log = world.envelope_logs.find(kConversation); log != world.envelope_logs.end())
      out = log->second.envelopes;
  });
  return out;
}

std::size_t JoinedGroupTest::posts() { return bodies_sent_to("/v1/messages/send").size(); }

std::size_t JoinedGroupTest::log_count(std::string_view needle) {
  const std::string text = log_text();
  std::size_t n = 0;
  // Each search resumes after the last match, so overlapping matches count once: "aa" occurs twice
  // in "aaaa". The needle must not be empty, because its length is what moves the search forward.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace venlox::engine::testing
