// The one machine behind the pin key and the file-key ring, run for both kinds between this
// device (u1/d1) and a member of another account (u2/e1) at epoch 1 of conversation c1,
// against the testbed's keystates: the cache answers alone; a stored key that opens here is
// adopted and cached at its position; one this device cannot open is neither adopted nor
// replaced; with nothing stored a mint is posted once and the member opens it; a lost mint
// race takes the winner's key; a re-wrap is posted only once the group moved past the wrap;
// the join adoption is quiet without a signing user and logs one line when it fails.
#include <functional>
#include <string>

#include "../../support/file_keystate_record.hpp"
#include "../../support/joined_group_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/file_keystate_calls.hpp"
#include "venlox/core/ds/pin_calls.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"

namespace venlox::engine::conversation_keys {
namespace {

using testing::kConversation;
using testing::kMemberUser;
using testing::kMlsUser;

crypto::Bytes plain(const crypto::SecretBytes& s) { return crypto::Bytes(s.view().begin(), s.view().end()); }

// What a test needs to know of one kind beyond the machine's own view of it.
struct KindUnderTest {
  std::string name;
  const KeyKind& (*kind)();
  std::string_view read_path;
  // A key of this kind made at `at` from one byte.
  crypto::Bytes (*sample)(std::uint8_t byte, core::GroupPosition at);
  // The keystate the member's device would have stored: `key` sealed under `kek`, marked `at`.
  void (*store)(testbed::DsWorld& world, const crypto::Bytes& key, crypto::ByteView kek, core::GroupPosition at);
  const std::vector<nlohmann::ordered_json>& (*writes)(const testbed::DsWorld& world);
};

crypto::Bytes pin_sample(std::uint8_t byte, core::GroupPosition) { return crypto::Bytes(32, byte); }

crypto::Bytes ring_sample(std::uint8_t byte, core::GroupPosition at) {
  crypto::Bytes entry(48, byte);
  for (int i = 0; i < 8; ++i) {
    entry[32 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(at.generation) >> (8 * (7 - i)));
    entry[40 + i] = static_cast<std::uint8_t>(at.epoch >> (8 * (7 - i)));
  }
  return entry;
}

void store_pin(testbed::DsWorld& world, const crypto::Bytes& key, crypto::ByteView kek, core::GroupPosition at) {
  auto sealed = pinned_messages::pin_seal(kek, key);
  ASSERT_TRUE(sealed);
  world.pin_keystates[kConversation] =
      testbed::DsPinKeystate{.conversation_id = kConversation,
                             .keystate = {.wrapped_kpin = api::base64_encode(sealed->ciphertext),
                                          .nonce = api::base64_encode(sealed->nonce),
                                          .generation = at.generation,
                                          .epoch = static_cast<std::int64_t>(at.epoch)},
                             .device_id = "e1",
                             .actor_id = kMemberUser};
}

void store_ring(testbed::DsWorld& world, const crypto::Bytes& key, crypto::ByteView kek, core::GroupPosition at) {
  world.file_keystates[kConversation] = testing::member_file_keystate(kConversation, key, kek, at);
}

const KindUnderTest kPinKey{.name = "pin_key",
                            .kind = pinned_messages::pin_key_kind,
                            .read_path = core::kPinKeystateReadPath,
                            .sample = pin_sample,
                            .store = store_pin,
                            .writes = [](const testbed::DsWorld& w) -> const std::vector<nlohmann::ordered_json>& {
                              return w.pin_keystate_writes;
                            }};
const KindUnderTest kFileRing{.name = "file_ring",
                              .kind = file_keys::file_ring_kind,
                              .read_path = core::kFileKeystateReadPath,
                              .sample = ring_sample,
                              .store = store_ring,
                              .writes = [](const testbed::DsWorld& w) -> const std::vector<nlohmann::ordered_json>& {
                                return w.file_keystate_writes;
                              }};

class ConversationKeyState : public testing::JoinedGroupTest, public ::testing::WithParamInterface<KindUnderTest> {
 protected:
  const KeyKind& kind() { return GetParam().kind(); }
  KekCandidate current_kek() {
    auto kek = under_db_lock(state(), [this](core::db::Connection& db) { return kind().current_kek(db, kConversation); });
    EXPECT_TRUE(kek);
    return kek ? std::move(*kek) : KekCandidate{};
  }
  void store(const crypto::Bytes& key, crypto::ByteView kek, core::GroupPosition at) {
    on_world([&](testbed::DsWorld& world) { GetParam().store(world, key, kek, at); });
  }
  void cache(const crypto::Bytes& key, core::GroupPosition wrapped) {
    auto written = under_db_lock(state(), [&](core::db::Connection& db) {
      return kind().write_cache(db, kConversation, key, wrapped);
    });
    ASSERT_TRUE(written) << written.error().display();
  }
  std::optional<CachedKey> cached() {
    auto row = run(cached_key(kind(), handle(), kConversation));
    EXPECT_TRUE(row) << row.error().display();
    return row ? std::move(*row) : std::nullopt;
  }
  std::vector<nlohmann::ordered_json> writes() {
    std::vector<nlohmann::ordered_json> out;
    on_world([&](testbed::DsWorld& world) { out = GetParam().writes(world); });
    return out;
  }
  std::size_t reads() { return bodies_sent_to(GetParam().read_path).size(); }
  core::CoreResult<std::optional<crypto::SecretBytes>> adopt(bool allow_mint) {
    return run(adopt_key(kind(), handle(), kConversation, kMlsUser, allow_mint));
  }
};

TEST_P(ConversationKeyState, TheCacheAnswersWithoutAskingTheService) {
  const KekCandidate kek = current_kek();
  const crypto::Bytes mine = GetParam().sample(0x11, {0, 0});
  cache(mine, {0, 0});
  // The service moved on to a key this device could open; the cache still answers alone.
  store(GetParam().sample(0x22, kek.position), kek.kek.view(), kek.position);
  auto adopted = adopt(true);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  EXPECT_EQ(plain(**adopted), mine);
  EXPECT_EQ(reads(), 0u);
  EXPECT_TRUE(writes().empty());
}

TEST_P(ConversationKeyState, AStoredKeyThatOpensHereIsAdoptedAndCachedAtItsPosition) {
  const KekCandidate kek = current_kek();
  const crypto::Bytes theirs = GetParam().sample(0x33, kek.position);
  store(theirs, kek.kek.view(), kek.position);
  auto adopted = adopt(false);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  EXPECT_EQ(plain(**adopted), theirs);
  auto row = cached();
  ASSERT_TRUE(row);
  EXPECT_EQ(plain(row->key), theirs);
  EXPECT_EQ(row->wrapped, kek.position);
  EXPECT_TRUE(writes().empty());
}

TEST_P(ConversationKeyState, AStoredKeyThisDeviceCannotOpenIsNeitherAdoptedNorReplaced) {
  store(GetParam().sample(0x44, {0, 50}), crypto::Bytes(32, 0x77), {0, 50});
  auto adopted = adopt(true);
  ASSERT_TRUE(adopted) << adopted.error().display();
  EXPECT_FALSE(*adopted);
  EXPECT_TRUE(writes().empty()) << "a stored key is never replaced by a mint";
  EXPECT_FALSE(cached());
}

TEST_P(ConversationKeyState, WithNothingStoredAMintIsPostedOnceAndTheMemberOpensIt) {
  auto adopted = adopt(false);
  ASSERT_TRUE(adopted && !*adopted) << "no key and no mint allowed: none";
  EXPECT_TRUE(writes().empty());

  adopted = adopt(true);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  const auto all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["updated"], true);
  auto row = cached();
  ASSERT_TRUE(row);
  EXPECT_EQ(plain(row->key), plain(**adopted));
  EXPECT_EQ(row->wrapped, current_kek().position);

  auto theirs = run(adopt_key(kind(), member_handle(), kConversation, kMemberUser, false));
  ASSERT_TRUE(theirs && *theirs) << (theirs ? "none" : theirs.error().display());
  EXPECT_EQ(plain(**theirs), plain(**adopted));
}

TEST_P(ConversationKeyState, ALostMintRaceTakesTheWinnersKey) {
  const KekCandidate kek = current_kek();
  const crypto::Bytes winner = GetParam().sample(0x55, kek.position);
  store(winner, kek.kek.view(), kek.position);
  // The first read still saw nothing, as when the other device's mint came in between.
  answer_once(GetParam().read_path, 200, R"({"keystate":null})");
  auto adopted = adopt(true);
  ASSERT_TRUE(adopted && *adopted) << (adopted ? "none" : adopted.error().display());
  EXPECT_EQ(plain(**adopted), winner);
  const auto all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["updated"], false);
  auto row = cached();
  ASSERT_TRUE(row);
  EXPECT_EQ(plain(row->key), winner);
}

TEST_P(ConversationKeyState, AReWrapIsPostedOnlyOnceTheGroupMovedPastTheWrap) {
  const KekCandidate kek = current_kek();
  const crypto::Bytes key = GetParam().sample(0x66, {0, 0});
  // The service keeps the key from epoch 0 (its seal does not matter to a re-wrap).
  store(key, crypto::Bytes(32, 0x01), {0, 0});
  cache(key, kek.position);
  run(rewrap_if_behind(kind(), handle(), kConversation));
  EXPECT_TRUE(writes().empty()) << "a wrap at the head is not made again";

  cache(key, {0, 0});
  run(rewrap_if_behind(kind(), handle(), kConversation));
  const auto all = writes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["updated"], true);
  EXPECT_EQ(all[0]["epoch"], kek.position.epoch);
  auto row = cached();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->wrapped, kek.position);
  EXPECT_EQ(plain(row->key), key);

  run(rewrap_if_behind(kind(), handle(), kConversation));
  EXPECT_EQ(writes().size(), 1u) << "once wrapped at the head, nothing more is posted";
}

TEST_P(ConversationKeyState, TheJoinAdoptionIsQuietWithoutASignerAndLogsOneLineOnAFailure) {
  const std::string line = fmt::format("{} {} for c1 (will retry lazily): ", kind().log_tag, kind().adopt_failed);
  run(state().ds().signed_in_user.set(std::nullopt));
  run(try_adopt_key(kind(), handle(), kConversation));
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(log_count(kind().log_tag), 0u);

  run(state().ds().signed_in_user.set(core::SignedInSession{kMlsUser}));
  answer_once(GetParam().read_path, 500, R"({"error":"internal"})");
  run(try_adopt_key(kind(), handle(), kConversation));
  EXPECT_EQ(log_count(line), 1u) << log_text();
  EXPECT_EQ(log_count(kind().log_tag), 1u) << log_text();
  EXPECT_FALSE(cached());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ConversationKeyState, ::testing::Values(kPinKey, kFileRing),
                         [](const ::testing::TestParamInfo<KindUnderTest>& info) { return info.param.name; });

}  // namespace
}  // namespace venlox::engine::conversation_keys
