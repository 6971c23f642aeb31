// A process that stores one epoch after another is killed (SIGKILL) at random moments;
// every time, each device's group loads whole at one epoch: its rows are never half of one
// epoch and half of the next, so the two members still agree once the lagging one has
// taken in the last commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "../../../venlox-core/tests/db_test_support.hpp"
#include "grovekit/codec.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/incoming.hpp"
#include "grovekit/key_package.hpp"
#include "grovekit/welcome_join.hpp"
#include "mls_store_fixture.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {
namespace {

namespace fs = std::filesystem;
using testing::StoreDevice;

constexpr std::string_view kRoom = "room";

grovekit::MlsGroupJoinConfig tree_in_welcome() {
  grovekit::MlsGroupJoinConfig config;
  config.use_ratchet_tree_extension = true;
  return config;
}

fs::path commit_file(const fs::path& root, std::uint64_t epoch) { return root / ("commit-" + std::to_string(epoch)); }

std::optional<grovekit::MlsMessage> read_commit(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  grovekit::Reader reader(bytes);
  auto message = grovekit::decode_mls_message(reader);
  if (!message) return std::nullopt;
  return std::move(*message);
}

// Bob takes in alice's commit and merges it, both in one storage unit: staging a received
// commit already stores the spent handshake secret, so a crash between the two would leave
// a group that can never read that commit again.
std::string take_in(StoreDevice& bob, grovekit::MlsGroup& group, const grovekit::MlsMessage& commit) {
  MlsKvStorage storage(*bob.db);
  auto taken = grovekit::run_as_unit(
      storage,
      [&]() -> std::expected<void, std::string> {
        auto staged = grovekit::stage_received_commit(group, storage, commit);
        if (!staged) return std::unexpected("stage: " + staged.error().message());
        auto merged = grovekit::merge_commit_into_group(group, storage, std::move(*staged));
        if (!merged) return std::unexpected("merge: " + merged.error().message());
        return {};
      },
      [](const grovekit::StorageError& e) { return "unit: " + e.message; });
  return taken ? "" : taken.error();
}

std::optional<grovekit::MlsGroup> loaded(StoreDevice& d) {
  LoadOutcome outcome = load_mls_group(*d.db, kRoom, 0);
  if (auto* unreadable = std::get_if<GroupUnreadable>(&outcome)) ADD_FAILURE() << d.dir << ": " << unreadable->error;
  if (!std::holds_alternative<grovekit::MlsGroup>(outcome)) return std::nullopt;
  return std::move(std::get<grovekit::MlsGroup>(outcome));
}

// The child: alice commits a self-update, writes the commit where the parent finds it,
// merges it, and bob takes it in; over and over until it is killed. It writes a byte to
// `progress` as it enters the loop and after every round, so the parent can time a round.
[[noreturn]] void keep_committing(const fs::path& root, int progress) {
  StoreDevice alice(root / "alice");
  StoreDevice bob(root / "bob");
  alice.open();
  bob.open();
  auto ready = require_mls_group(*alice.db, alice.signers, kRoom, 0);
  LoadOutcome bob_outcome = load_mls_group(*bob.db, kRoom, 0);
  if (!ready || !std::holds_alternative<grovekit::MlsGroup>(bob_outcome)) ::_exit(3);
  grovekit::MlsGroup& bob_group = std::get<grovekit::MlsGroup>(bob_outcome);
  const char tick = 'c';
  if (::write(progress, &tick, 1) != 1) ::_exit(7);
  while (true) {
    const std::uint64_t epoch = ready->group.epoch();
    auto messages = alice.stage_update(ready->group, *ready->signer);
    auto encoded = grovekit::encode_mls_message(messages.commit);
    if (!encoded) ::_exit(4);
    const fs::path partial = root / "commit.partial";
    std::ofstream(partial, std::ios::binary).write(reinterpret_cast<const char*>(encoded->data()),
                                                   static_cast<std::streamsize>(encoded->size()));
    fs::rename(partial, commit_file(root, epoch));
    MlsKvStorage storage(*alice.db);
    if (!grovekit::merge_own_commit(ready->group, storage)) ::_exit(5);
    if (!take_in(bob, bob_group, messages.commit).empty()) ::_exit(6);
    if (::write(progress, &tick, 1) != 1) ::_exit(7);
  }
}

// Waits for the child's next progress byte; false when the child ended without one.
bool next_tick(int progress) {
  char tick = 0;
  return ::read(progress, &tick, 1) == 1;
}

class MlsStoreCrash : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  const fs::path root = dbtest::scratch("mls-store-crash");
};

TEST_F(MlsStoreCrash, EachGroupLoadsWholeAfterAKillAtAnyPoint) {
  {
    StoreDevice alice(root / "alice");
    StoreDevice bob(root / "bob");
    bob.user_id = "u2";
    bob.device_id = "d2";
    alice.open();
    bob.open();
    grovekit::MlsGroup group = alice.create(kRoom, 0, tree_in_welcome());
    auto bob_identity = device_signing_identity(*bob.db, bob.signers, "u2", "d2", testing::kStoreSuite);
    ASSERT_TRUE(bob_identity);
    MlsKvStorage bob_storage(*bob.db);
    auto key_package = grovekit::build_key_package(
        testing::kStoreSuite, bob_identity->signer,
        grovekit::CredentialWithKey{bob_identity->credential, bob_identity->signature_key}, {}, bob_storage);
    ASSERT_TRUE(key_package) << key_package.error().message();
    auto ready = require_mls_group(*alice.db, alice.signers, kRoom, 0);
    ASSERT_TRUE(ready);
    MlsKvStorage alice_storage(*alice.db);
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{key_package->key_package});
    auto psks = grovekit::load_commit_psks(ready->group, alice_storage, add);
    auto built = grovekit::build_commit(ready->group, add, std::move(*psks), *ready->signer);
    ASSERT_TRUE(built) << built.error().message();
    auto staged = grovekit::stage_commit(ready->group, alice_storage, std::move(*built));
    ASSERT_TRUE(staged && staged->welcome);
    alice.merge(ready->group);
    ASSERT_TRUE(grovekit::join_from_welcome(bob_storage, *staged->welcome, tree_in_welcome()));
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The kill lands anywhere in the child's next few rounds. The window is measured on the
  // child's own first round, since a slow build (sanitizers, a loaded machine) can take longer
  // for one round than any fixed window.
  std::uniform_real_distribution<double> rounds_before_kill(0.0, 3.0);
  std::uint64_t reached = 1;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(progress[0]);
      keep_committing(root, progress[1]);
    }
    ::close(progress[1]);
    const bool entered = next_tick(progress[0]);
    const auto loop_start = std::chrono::steady_clock::now();
    const bool committed = entered && next_tick(progress[0]);
    if (committed) {
      const auto one_round = std::chrono::steady_clock::now() - loop_start;
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
          one_round * rounds_before_kill(random)));
    }
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(committed) << "the committing process ended before its first round, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the committing process stopped by itself, status " << WEXITSTATUS(status);

    StoreDevice alice(root / "alice");
    StoreDevice bob(root / "bob");
    alice.open();
    bob.open();
    auto ready = require_mls_group(*alice.db, alice.signers, kRoom, 0);
    ASSERT_TRUE(ready) << ready.error().display();
    std::optional<grovekit::MlsGroup> bob_loaded = loaded(bob);
    ASSERT_TRUE(bob_loaded) << "bob's group is gone";
    grovekit::MlsGroup& bob_group = *bob_loaded;

    // A commit staged but never merged: merge it when bob can still learn it, else drop it.
    if (ready->group.pending_commit()) {
      const fs::path file = commit_file(root, ready->group.epoch());
      if (fs::exists(file)) {
        alice.merge(ready->group);
      } else {
        ASSERT_TRUE(clear_pending_commit(ready->group, *alice.db));
      }
    }
    if (bob_group.epoch() + 1 == ready->group.epoch()) {
      auto commit = read_commit(commit_file(root, bob_group.epoch()));
      ASSERT_TRUE(commit);
      ASSERT_EQ(take_in(bob, bob_group, *commit), "") << "bob's stored group did not take the commit of its epoch";
    }
    ASSERT_EQ(bob_group.epoch(), ready->group.epoch());
    ASSERT_TRUE(std::ranges::equal(grovekit::epoch_authenticator(bob_group).view(),
                                   grovekit::epoch_authenticator(ready->group).view()))
        << "the two members disagree at epoch " << bob_group.epoch();
    reached = ready->group.epoch();
    // What was merged here is stored too: the next child starts from it.
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().filename().string().starts_with("commit-") &&
          entry.path().filename() != commit_file(root, reached).filename())
        fs::remove(entry.path());
  }
  EXPECT_GT(reached, 1u) << "no commit was ever stored, so no kill landed inside one";
}

}  // namespace
}  // namespace venlox::engine::mls
