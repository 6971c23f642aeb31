// The pin key of conversation c1 between this device (u1/d1) and a member of another
// account (u2/e1), both at epoch 1 of generation 0, against the testbed's pin keystate, in
// what is the pin key's own (what it shares with the file-key ring is
// conversation_key_state_test.cpp): a service wrap opens only at exactly this device's
// (generation, epoch), a mint posts one well-formed body, bad wraps are refused without a
// cache row, no group gives no key, no open database sends nothing, the seal primitive, and
// the unreadable-generation scan.
#include <fmt/ranges.h>
#include <grovekit/storage.hpp>
#include <grovekit/stored_json.hpp>

#include <limits>

#include "../../support/joined_group_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_generation_scan.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"

namespace venlox::engine::pinned_messages {
namespace {

using testing::kConversation;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

// Runs adopt_pin_key and the generation scan on a real group and database, with the service's side
// held in the testbed's world. The usual path of a test is to put a wrap there with
// store_keystate, call adopt, then compare three things: the key handed back, the row in the local
// cache and the bodies that were posted. merge_own_self_updates moves this device's group to the
// epoch a test needs.
class pin_key_state : public testing::JoinedGroupTest {
 protected:
  // Copies a secret into plain bytes, so that EXPECT_EQ can compare it and print it on a mismatch.
  static crypto::Bytes bytes_of(const crypto::SecretBytes& s) { return crypto::Bytes(s.view().begin(), s.view().end()); }
  template <class Fn>
  auto locked(Fn fn) {
    return under_db_lock(state(), std::move(fn));
  }
  // Derived anew on each call, so after a merge it gives the KEK and position of the new epoch. A
  // failed derivation is recorded as a test failure and an empty PinKek returned.
  PinKek current_kek() {
    auto kek = locked([](core::db::Connection& db) { return mls::derive_pin_kek(db, kConversation); });
    EXPECT_TRUE(kek);
    return kek ? std::move(*kek) : PinKek{};
  }
  // An empty result means that no row is cached. A read that fails also comes back empty, but it
  // has marked the test as failed first, so it cannot pass for a missing row.
  std::optional<conversation_keys::PinKeyCacheRow> cached_row() {
    auto row = locked([](core::db::Connection& db) { return conversation_keys::load_cached_pin_key(db, kConversation); });
    EXPECT_TRUE(row) << row.error().display();
    return row ? std::move(*row) : std::nullopt;
  }
  // A keystate in the testbed's world as the member's device would have written it.
  void store_keystate(crypto::ByteView plaintext, crypto::ByteView kek, std::int64_t generation, std::int64_t epoch,
                      std::size_t nonce_size = kPinNonceSize) {
    // Sealing is done with the full nonce and only the stored copy is resized. The default of 12
    // leaves it as it was, while 11 drops its last byte.
    auto sealed = pin_seal(kek, plaintext);
    ASSERT_TRUE(sealed);
    sealed->nonce.resize(nonce_size, 0);
    // The assignment replaces the conversation's earlier keystate, so a loop can call this once
    // per case. Generation and epoch are stored as given and need not match the KEK used for the
    // seal, which is how the tests make misplaced wraps.
    on_world([&](testbed::DsWorld& world) {
      world.pin_keystates[kConversation] =
          testbed::DsPinKeystate{.conversation_id = kConversation,
                                 .keystate = {.wrapped_kpin = api::base64_encode(sealed->ciphertext),
                                              .nonce = api::base64_encode(sealed->nonce),
                                              .generation = generation,
                                              .epoch = epoch},
                                 .device_id = "e1",
                                 .actor_id = kMemberUser};
    });
  }
  // Two layers come back: an error when adoption fails, and an empty optional when it succeeds
  // without a key. Tests have to check the outer one before looking at the inner one.
  core::CoreResult<std::optional<crypto::SecretBytes>> adopt(bool allow_mint, std::string conversation = kConversation) {
    return run(adopt_pin_key(handle(), std::move(conversation), kMlsUser, allow_mint));
  }
  // `count` self-updates of this device's group at (c1, generation), each merged here as
  // the epoch upkeep merges its own commit once the service took it.
  void merge_own_self_updates(std::int64_t generation, int count) {
    for (int i = 0; i < count; ++i) {
      // The steps report through a string because gtest's ASSERT macros cannot be used in a lambda
      // that returns a value. An empty string means that the update was merged.
      const std::string failure = locked([&](core::db::Connection& db) -> std::string {
        auto ready = mls::require_mls_group(db, state().ds().signers, kConversation, generation);
        if (!ready) return ready.error().display();
        grovekit::CommitOptions options;
        // The options carry nothing else to commit, so the self-update is asked for explicitly.
        options.force_self_update = true;
        mls::MlsKvStorage storage(db);
        auto psks = grovekit::load_commit_psks(ready->group, storage, options);
        if (!psks) return "commit psks do not load";
        auto built = grovekit::build_commit(ready->group, options, std::move(*psks), *ready->signer);
        if (!built) return built.error().message();
        auto staged = grovekit::stage_commit(ready->group, storage, std::move(*built));
        if (!staged) return staged.error().message();
        // The epoch moves only here, by one per round: a group at (0, 1) stands at (0, 6) after
        // five rounds.
        if (!grovekit::merge_own_commit(ready->group, storage)) return "own commit does not merge";
        return {};
      });
      // A failed ASSERT leaves only this helper and the calling test runs on, which is why callers
      // check kek_position() straight afterwards.
      ASSERT_EQ(failure, "");
    }
  }
  core::GroupPosition kek_position() { return current_kek().position; }
  std::size_t keystate_reads() { return bodies_sent_to(core::kPinKeystateReadPath).size(); }
  std::vector<std::string> keystate_posts() { return bodies_sent_to(core::kPinKeystateWritePath); }
};

TEST_F(pin_key_state, AServiceWrapOpensOnlyAtExactlyThisDevicesEpoch) {
  const crypto::Bytes kpin(32, 0x33);
  struct Case {
    std::int64_t generation;
    std::int64_t epoch;
    bool adopted;
  };
  // The group stands at (0, 1): a wrap of an older or newer epoch, or of another
  // generation, is of no use to it.
  for (const Case& c : {Case{0, 0, false}, Case{0, 2, false}, Case{1, 1, false}, Case{0, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << "keystate at (" << c.generation << ", " << c.epoch << ")");
    store_keystate(kpin, current_kek().kek.view(), c.generation, c.epoch);
    // Minting is off, so an unusable wrap must end in no key rather than in a new one.
    auto adopted = adopt(false);
    ASSERT_TRUE(adopted) << adopted.error().display();
    EXPECT_EQ(adopted->has_value(), c.adopted);
    auto row = cached_row();
    EXPECT_EQ(row.has_value(), c.adopted);
    if (c.adopted && row) {
      EXPECT_EQ(bytes_of(**adopted), kpin);
      EXPECT_EQ(bytes_of(row->kpin), kpin);
      EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 1}));
    }
  }
  EXPECT_TRUE(keystate_posts().empty());
}

TEST_F(pin_key_state, AKeystateAtEpochSevenIsOfNoUseAtEpochSixOrEight) {
  const crypto::Bytes kpin(32, 0x36);
  merge_own_self_updates(0, 5);
  ASSERT_EQ(kek_position(), (core::GroupPosition{0, 6}));
  // Sealed under this epoch's own KEK, so only the position keeps it from opening.
  store_keystate(kpin, current_kek().kek.view(), 0, 7);
  auto adopted = adopt(false);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_FALSE(*adopted) << "at (0, 6)";
  EXPECT_FALSE(cached_row());

  merge_own_self_updates(0, 1);
  ASSERT_EQ(kek_position(), (core::GroupPosition{0, 7}));
  // The KEK can be derived only for the epoch the group is at, so the one of epoch 7 is kept
  // before the next update moves the group to 8.
  const PinKek at_seven = current_kek();
  merge_own_self_updates(0, 1);
  ASSERT_EQ(kek_position(), (core::GroupPosition{0, 8}));
  for (crypto::ByteView kek : {at_seven.kek.view(), current_kek().kek.view()}) {
    store_keystate(kpin, kek, 0, 7);
    adopted = adopt(false);
    ASSERT_TRUE(adopted) << adopted.error().display();
    EXPECT_FALSE(*adopted) << "at (0, 8)";
    EXPECT_FALSE(cached_row());
  }
  // The same key wrapped for (0, 8) is taken, so the earlier refusals have left nothing behind
  // that blocks a later adoption.
  store_keystate(kpin, current_kek().kek.view(), 0, 8);
  adopted = adopt(false);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  EXPECT_EQ(bytes_of(**adopted), kpin);
  auto row = cached_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 8}));
  EXPECT_TRUE(keystate_posts().empty());
}

TEST_F(pin_key_state, AKeystateAtGenerationOneEpochThreeIsAdoptedThere) {
  auto created = locked([&](core::db::Connection& db) {
    auto made = mls::create_mls_group(db, state().ds().signers, kConversation, 1, kMlsUser, kMlsDevice);
    // The new generation is recorded in the same turn of the lock as the group's creation, and
    // only if that succeeded. The KEK position checked below follows the recorded generation.
    if (made) mls::record_mls_generation(db, kConversation, 1);
    return made;
  });
  ASSERT_TRUE(created) << created.error().display();
  // The created group starts at epoch 0, unlike the joined one at epoch 1, so three updates bring
  // it to (1, 3).
  merge_own_self_updates(1, 3);
  ASSERT_EQ(kek_position(), (core::GroupPosition{1, 3}));
  const crypto::Bytes kpin(32, 0x13);
  // The generation-0 group stands at epoch 1: a wrap named (0, 3) is for neither group.
  store_keystate(kpin, current_kek().kek.view(), 0, 3);
  auto adopted = adopt(false);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_FALSE(*adopted) << "(0, 3) against (1, 3)";
  EXPECT_FALSE(cached_row());

  // Only the generation differs from the refused keystate: key, KEK and epoch 3 are the same.
  store_keystate(kpin, current_kek().kek.view(), 1, 3);
  adopted = adopt(false);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  EXPECT_EQ(bytes_of(**adopted), kpin);
  auto row = cached_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(bytes_of(row->kpin), kpin);
  EXPECT_EQ(row->wrapped, (core::GroupPosition{1, 3}));
  EXPECT_TRUE(keystate_posts().empty());
}

TEST_F(pin_key_state, AMintPostsOnceAndCachesTheKeyItReturns) {
  auto adopted = adopt(false);
  ASSERT_TRUE(adopted && !*adopted) << "no keystate and no mint allowed: none";
  EXPECT_TRUE(keystate_posts().empty());

  adopted = adopt(true);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  const auto posts = keystate_posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto body = nlohmann::json::parse(posts[0]);
  EXPECT_EQ(body["mint"], true);
  // 32 key bytes and a 16-byte tag make 48 bytes, which are 64 characters of base64. The 12-byte
  // nonce makes 16.
  EXPECT_EQ(body["wrapped_kpin"].get<std::string>().size(), 64u);
  EXPECT_EQ(body["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(body["actor_id"], kMlsUser);
  EXPECT_EQ(body["device_id"], kMlsDevice);
  EXPECT_EQ(body["generation"], 0);
  EXPECT_EQ(body["epoch"], 1);
  auto row = cached_row();
  ASSERT_TRUE(row);
  // The caller and the cache must hold the same key, or a later use from the cache would not open
  // what was sealed with the first.
  EXPECT_EQ(bytes_of(row->kpin), bytes_of(**adopted));
  EXPECT_EQ(row->wrapped, (core::GroupPosition{0, 1}));

  // The member's device opens the service's wrap to the same key.
  auto theirs = run(adopt_pin_key(member_handle(), kConversation, kMemberUser, false));
  // The member was not allowed to mint, so its key comes from the keystate that this device
  // posted.
  ASSERT_TRUE(theirs && *theirs) << (theirs ? "none" : theirs.error().display());
  EXPECT_EQ(bytes_of(**theirs), bytes_of(**adopted));
}

TEST_F(pin_key_state, BadWrapsAreRefusedAndNothingIsCached) {
  struct Case {
    std::size_t plaintext_size;
    std::size_t nonce_size;
    std::string error;
  };
  // The first two wraps open correctly and fail on the length of what is inside, one byte short
  // and one byte over. The third holds a good key and fails on its nonce.
  const Case cases[] = {{31, 12, "Crypto error: unwrapped Kpin has wrong length"},
                        {33, 12, "Crypto error: unwrapped Kpin has wrong length"},
                        {32, 11, "Crypto error: pin nonce has wrong length: 11 (expected 12)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    store_keystate(crypto::Bytes(c.plaintext_size, 0x55), current_kek().kek.view(), 0, 1, c.nonce_size);
    // Minting is allowed here on purpose: a bad wrap has to surface as an error and not be
    // replaced with a new key. The check for posts at the end covers these cases too.
    auto adopted = adopt(true);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().display(), c.error);
    EXPECT_FALSE(cached_row());
  }
  // A wrap under another KEK fails its tag.
  store_keystate(crypto::Bytes(32, 0x55), crypto::Bytes(32, 0x99), 0, 1);
  auto adopted = adopt(false);
  ASSERT_FALSE(adopted);
  EXPECT_TRUE(adopted.error().display().starts_with("Crypto error: pin open: ")) << adopted.error().display();
  EXPECT_TRUE(keystate_posts().empty());
}

TEST_F(pin_key_state, NoGroupGivesNoKeyAndPostsNothing) {
  seed_conversation("c2");
  // The permission to mint changes nothing without a group, since there is no epoch whose KEK
  // could wrap a new key. Both runs succeed with an empty result.
  for (bool allow_mint : {false, true}) {
    auto adopted = adopt(allow_mint, "c2");
    ASSERT_TRUE(adopted) << adopted.error().display();
    EXPECT_FALSE(*adopted);
  }
  EXPECT_TRUE(keystate_posts().empty());
  auto row = locked([](core::db::Connection& db) { return conversation_keys::load_cached_pin_key(db, "c2"); });
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST_F(pin_key_state, NoOpenDatabaseIsNotSignedInAndSendsNothing) {
  std::optional<core::db::Connection> parked;
  {
    // The lambda captures nothing and takes its references as parameters, so they live in the
    // coroutine's frame. They stay valid because get() below waits for the task to end.
    auto task = [](core::AppState& s, std::optional<core::db::Connection>& out) -> boost::asio::awaitable<void> {
      auto turn = co_await s.db()->mutex.lock();
      out = std::move(s.db()->connection);
      // Moving out of an optional leaves it engaged with a moved-from value, so it is reset to
      // read as no open database.
      s.db()->connection.reset();
    };
    boost::asio::co_spawn(state().executor(), task(state(), parked), boost::asio::use_future).get();
  }
  auto adopted = adopt(true);
  {
    auto task = [](core::AppState& s, std::optional<core::db::Connection>& in) -> boost::asio::awaitable<void> {
      auto turn = co_await s.db()->mutex.lock();
      s.db()->connection = std::move(in);
    };
    // The connection goes back before anything is asserted, so a failed ASSERT cannot leave the
    // fixture without its database.
    boost::asio::co_spawn(state().executor(), task(state(), parked), boost::asio::use_future).get();
  }
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().code(), core::CoreErrorCode::NotSignedIn);
  // Even the read of the keystate is not sent, so the missing database is noticed before the first
  // of these requests.
  EXPECT_EQ(keystate_reads(), 0u);
  EXPECT_TRUE(keystate_posts().empty());
}

TEST_F(pin_key_state, SealsDifferAndAnyChangedByteFailsTheOpen) {
  const crypto::Bytes key(32, 7);
  const crypto::Bytes plaintext = {'p', 'i', 'n', 'n', 'e', 'd'};
  auto a = pin_seal(key, plaintext);
  // Key and plaintext are the same as for the first seal, so the differences checked below come
  // from a fresh nonce per seal.
  auto b = pin_seal(key, plaintext);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 12u);
  EXPECT_EQ(a->ciphertext.size(), plaintext.size() + 16);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  for (const SealedPin* s : {&*a, &*b}) {
    auto opened = pin_open(key, s->nonce, s->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytes_of(*opened), plaintext);
  }
  // Flips the lowest bit of one byte at a time through all 22 bytes, 6 of text and 16 of tag, so a
  // change in either part has to fail the open.
  for (std::size_t i = 0; i < a->ciphertext.size(); ++i) {
    crypto::Bytes changed = a->ciphertext;
    changed[i] ^= 0x01;
    auto opened = pin_open(key, a->nonce, changed);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().kind(), core::CoreError::Kind::Crypto);
    EXPECT_TRUE(opened.error().text().starts_with("pin open: ")) << opened.error().text();
  }
}

TEST_F(pin_key_state, TheGenerationScanLoadsEveryGenerationBetweenInOrder) {
  // `stored` is recorded as the conversation's generation and `given` is passed to the scan.
  // `unreadable` lists the groups damaged beforehand, and `reported` is the generation the scan
  // must name, if it names one.
  struct Case {
    std::string name;
    std::int64_t stored;
    std::int64_t given;
    std::vector<std::int64_t> unreadable;
    std::optional<std::int64_t> reported;
  };
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
  // The scan covers both ends and goes upwards whichever of the two is lower: with 5 stored, 2
  // given and groups 2 and 4 damaged, it reports 2.
  const Case cases[] = {
      {"all read", 2, 5, {}, std::nullopt},
      {"the given generation above the stored one is reached", 2, 5, {5}, 5},
      {"ascending from the lower of the two", 2, 5, {3, 4, 5}, 3},
      {"the lowest generation itself", 2, 5, {2, 4}, 2},
      {"a given generation below the stored one", 5, 2, {2, 4}, 2},
      {"the stored generation at the top", 5, 2, {5}, 5},
      {"nothing between 2 and 2", 2, 2, {3}, std::nullopt},
      {"a group above both is not looked at", 2, 5, {7}, std::nullopt},
      {"generation 0 is the bare id", 2, 0, {0}, 0},
      {"a far-off generation scans only what is stored", 2, kFar, {}, std::nullopt},
      {"and still finds what fails on the way", 2, kFar, {7}, 7},
  };
  const auto make_unreadable = [&](const std::string& conversation, std::int64_t generation) {
    const std::string id = mls::mls_group_id(conversation, generation);
    const crypto::Bytes tree_key =
        grovekit::mls_kv_key("Tree", crypto::as_bytes(grovekit::group_key_text(crypto::as_bytes(id))));
    // Overwrites the group's tree row with the single byte 0x00, which no known layout begins
    // with. That is the error expected at the end of the test.
    return locked([&](core::db::Connection& db) { return core::db::mls_kv_library_put(db, tree_key, crypto::Bytes{0x00}); });
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Groups at generations 0, 2 to 5 and 7; a neighbour whose id extends this one's holds an
    // unreadable group in the range, which is not this conversation's.
    const std::string conversation = fmt::format("s{}", ++n);
    const std::string neighbour = conversation + "9";
    // Generations 1 and 6 are left out, so the scan has to pass over gaps: the last case starts at
    // 2 and must still reach 7.
    for (std::int64_t g : {0, 2, 3, 4, 5, 7}) {
      auto created = locked([&](core::db::Connection& db) {
        return mls::create_mls_group(db, state().ds().signers, conversation, g, kMlsUser, kMlsDevice);
      });
      ASSERT_TRUE(created) << created.error().display();
    }
    ASSERT_TRUE(make_unreadable(neighbour, 3));
    for (std::int64_t g : c.unreadable) ASSERT_TRUE(make_unreadable(conversation, g));
    auto found = locked([&](core::db::Connection& db) {
      mls::record_mls_generation(db, conversation, c.stored);
      return mls::find_mls_group_generation(db, conversation, c.given);
    });
    ASSERT_EQ(found.has_value(), c.reported.has_value());
    if (!found) continue;
    EXPECT_EQ(found->generation, *c.reported);
    EXPECT_EQ(found->error, "tree row: unknown layout 0x00");
  }
}

}  // namespace
}  // namespace venlox::engine::pinned_messages
