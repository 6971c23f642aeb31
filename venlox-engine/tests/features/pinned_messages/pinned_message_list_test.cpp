// Pins of conversation c1 made and listed by this device (u1/d1), with the member (u2/e1)
// in the same group: what a snapshot holds and how it is written, the messages that cannot
// be pinned, a listing that keeps a pin's old content after an edit or a delete and names
// senders from the user cache, and stored pins left out alone when they do not open, name
// another message or conversation, or put a message in another sender's mouth.
#include "../../support/joined_group_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/pin_calls.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"
#include "venlox/engine/pinned_messages/pinned_messages.hpp"
#include "venlox/engine/reading/user_cache.hpp"

namespace venlox::engine::pinned_messages {
namespace {

using testing::kConversation;
using testing::kMemberUser;
using testing::kMlsUser;

// The url is the address that appears in the message texts below, so this preview fits both m2's
// content and m1's edited content.
constexpr std::string_view kPreviewJson = R"({"url":"https://news.example/a","title":"A story"})";

// Works between two stores: insert_message and run_sql set up this device's message table, while
// the service's world holds the pins. pin() goes the whole way through create_pin, and store_pin
// skips it to plant sealed pins the engine would not write itself. list() then reads the service's
// pins, opens them and checks them against the local messages.
class pinned_message_list : public testing::JoinedGroupTest {
 protected:
  template <class Fn>
  auto locked(Fn fn) {
    return under_db_lock(state(), std::move(fn));
  }
  void insert_message(const std::string& id, const std::string& sender, std::optional<std::string> content,
                      std::optional<std::string> preview = std::nullopt, bool deleted = false) {
    auto inserted = locked([&](core::db::Connection& db) {
      // Both values start as NULL and are filled only when given, so a missing text is stored as
      // NULL and not as an empty string.
      core::db::SqlValue text = nullptr;
      if (content) text = *content;
      core::db::SqlValue link = nullptr;
      if (preview) link = *preview;
      // A row without content is also marked undecryptable, as 'failed', which makes it a
      // placeholder. A deleted row keeps its content and gets only a deletion time.
      return db.execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, link_preview, deleted_at, "
          "undecryptable) VALUES (?1, 'c1', ?2, X'', ?3, '2026-03-01T10:00:00Z', ?4, ?5, ?6)",
          {std::string_view(id), std::string_view(sender), text, link,
           deleted ? core::db::SqlValue(std::string_view("2026-03-01T11:00:00Z")) : core::db::SqlValue(nullptr),
           content ? core::db::SqlValue(nullptr) : core::db::SqlValue(std::string_view("failed"))});
    });
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  // Changes rows directly in the database, so a message can be edited or deleted without a pin
  // request going out.
  void run_sql(std::string_view sql, std::initializer_list<core::db::SqlValue> params) {
    auto done = locked([&](core::db::Connection& db) { return db.execute(sql, params); });
    ASSERT_TRUE(done) << done.error().display();
  }
  core::CoreResult<void> pin(const std::string& message_id) {
    return run(create_pin(handle(), kConversation, message_id, kMlsUser));
  }
  core::CoreResult<std::vector<PinnedMessage>> list(std::string conversation = kConversation) {
    return run(list_conversation_pins(handle(), std::move(conversation), kMlsUser));
  }
  // Reads the key from the cache, so a test has to pin something first. A missing row gives empty
  // bytes, and the caller checks for 32 before sealing with them.
  crypto::Bytes cached_kpin() {
    auto row = locked([](core::db::Connection& db) { return conversation_keys::load_cached_pin_key(db, kConversation); });
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    return crypto::Bytes((*row)->kpin.view().begin(), (*row)->kpin.view().end());
  }
  // A stored pin put straight into the service's world, as a member holding the key (or
  // not) could have written it.
  void store_pin(const std::string& pin_id, const std::string& message_id, const PinSnapshot& snapshot,
                 crypto::ByteView key, std::size_t nonce_size = kPinNonceSize) {
    auto json = write_pin_snapshot(snapshot);
    ASSERT_TRUE(json);
    // The snapshot is framed like a message body before it is sealed. Without the frame a planted
    // pin could be dropped for its form and not for the fault under test.
    auto sealed = pin_seal(key, messages::frame_body(crypto::as_bytes(*json)));
    ASSERT_TRUE(sealed);
    // Shortens the nonce only after the seal, so a size of 8 stores the first 8 of the 12 bytes
    // that were used.
    sealed->nonce.resize(nonce_size);
    on_world([&](testbed::DsWorld& world) {
      // Pins are appended, so they follow the ones made through pin(). The outer message id is
      // separate from the one inside the snapshot, which lets a test make the two disagree.
      world.pins[kConversation].push_back(core::StoredPin{.id = pin_id,
                                                         .conversation_id = kConversation,
                                                         .message_id = message_id,
                                                         .pinned_by = kMemberUser,
                                                         .encrypted_content = api::base64_encode(sealed->ciphertext),
                                                         .nonce = api::base64_encode(sealed->nonce),
                                                         .pinned_at = "2026-03-02T00:00:00Z"});
    });
  }
  // The content matches no message in the tests, so a planted pin that gets listed can be told
  // from a real one by its text.
  static PinSnapshot snapshot_of(std::string message_id, std::string sender, std::string conversation = kConversation) {
    return PinSnapshot{.message_id = std::move(message_id),
                       .conversation_id = std::move(conversation),
                       .sender_id = std::move(sender),
                       .sent_at = "2026-03-01T10:00:00Z",
                       .content = "forged"};
  }
  std::size_t catch_ups() { return bodies_sent_to("/v1/conversations/catch-up").size(); }
  static std::vector<std::string> ids_of(const std::vector<PinnedMessage>& pins) {
    std::vector<std::string> out;
    for (const auto& p : pins) out.push_back(p.id);
    return out;
  }
};

TEST_F(pinned_message_list, TheSnapshotIsWrittenCompactInItsKeyOrder) {
  PinSnapshot snapshot{.message_id = "m1",
                       .conversation_id = "c1",
                       .sender_id = "u2",
                       .sent_at = "2026-03-01T10:00:00Z",
                       .content = "hi"};
  auto bare = write_pin_snapshot(snapshot);
  ASSERT_TRUE(bare);
  // The whole text is compared, so a changed key order or added whitespace fails here. Optional
  // fields that are not set are left out and not written as null.
  EXPECT_EQ(*bare, R"({"v":1,"message_id":"m1","conversation_id":"c1","sender_id":"u2","sent_at":"2026-03-01T10:00:00Z","content":"hi"})");
  snapshot.link_preview = std::string(kPreviewJson);
  snapshot.origin = R"({"source":"discord"})";
  auto full = write_pin_snapshot(snapshot);
  ASSERT_TRUE(full);
  // Preview and origin are written as strings that hold JSON, with their quotes escaped, and not
  // as nested objects.
  EXPECT_EQ(*full,
            R"({"v":1,"message_id":"m1","conversation_id":"c1","sender_id":"u2","sent_at":"2026-03-01T10:00:00Z","content":"hi",)"
            R"("link_preview":"{\"url\":\"https://news.example/a\",\"title\":\"A story\"}","origin":"{\"source\":\"discord\"}"})");
  auto read = read_pin_snapshot(*full);
  ASSERT_TRUE(read) << read.error();
  // Reading back gives the same text as was put in, so the escaping is undone exactly.
  EXPECT_EQ(read->link_preview, snapshot.link_preview);
  EXPECT_EQ(read->origin, snapshot.origin);

  struct Bad {
    std::string json;
    std::string error_part;
  };
  // One fault each: content is missing, v is 256, and v appears twice. The repeated v is refused
  // even though both values are the same.
  for (const Bad& b : {Bad{R"({"v":1,"message_id":"m1","conversation_id":"c1","sender_id":"u2","sent_at":"t"})", "content"},
                       Bad{R"({"v":256,"message_id":"m1","conversation_id":"c1","sender_id":"u2","sent_at":"t","content":""})", "256"},
                       Bad{R"({"v":1,"v":1,"message_id":"m1","conversation_id":"c1","sender_id":"u2","sent_at":"t","content":""})", "duplicate"}}) {
    auto refused = read_pin_snapshot(b.json);
    ASSERT_FALSE(refused) << b.json;
    EXPECT_NE(refused.error().find(b.error_part), std::string::npos) << refused.error();
  }
}

TEST_F(pinned_message_list, AnEmptyListNeedsNoMembershipKeyOrDatabase) {
  auto pins = list("c-elsewhere");
  ASSERT_TRUE(pins) << pins.error().display();
  EXPECT_TRUE(pins->empty());
  // The service's empty answer is enough: no catch-up is sent for a conversation this device does
  // not have, and the pin keystate is not read.
  EXPECT_EQ(catch_ups(), 0u);
  EXPECT_TRUE(bodies_sent_to(core::kPinKeystateReadPath).empty());
}

TEST_F(pinned_message_list, MessagesThisDeviceCannotShowAreNotPinned) {
  insert_message("placeholder", kMemberUser, std::nullopt);
  insert_message("gone", kMemberUser, "was here", std::nullopt, true);
  // Three different reasons lead to one error: a row without content, a deleted row that still has
  // its content, and an id with no row at all.
  for (const std::string id : {"placeholder", "gone", "elsewhere"}) {
    auto pinned = pin(id);
    ASSERT_FALSE(pinned) << id;
    EXPECT_EQ(pinned.error().code(), core::CoreErrorCode::PinUnavailable) << id;
    EXPECT_EQ(pinned.error().display(), "message not available to pin") << id;
  }
  // The refusal comes before the request, so the service is not asked to store any of them.
  EXPECT_TRUE(bodies_sent_to(core::kPinCreatePath).empty());
}

TEST_F(pinned_message_list, APinKeepsItsSnapshotThroughEditsAndDeletes) {
  // Only u2 is put into the user cache. The sender of m2, u7, stays unknown, which the checks on
  // the second pin rely on.
  reading::store_cached_users(db(), {{.id = kMemberUser, .names = {.username = "bob", .preferred_name = "Bob B"}}});
  insert_message("m1", kMemberUser, "first words");
  insert_message("m2", "u7", "read https://news.example/a", std::string(kPreviewJson));
  ASSERT_TRUE(pin("m1"));
  ASSERT_TRUE(pin("m2"));
  // m1 is edited to a text with a preview of its own, m2 deleted here.
  run_sql("UPDATE message SET content = 'now https://news.example/a', link_preview = ?1 WHERE id = 'm1'",
          {std::string_view(kPreviewJson)});
  run_sql("UPDATE message SET deleted_at = '2026-03-01T12:00:00Z' WHERE id = 'm2'", {});

  auto pins = list();
  ASSERT_TRUE(pins) << pins.error().display();
  // The deleted m2 is still listed, because its content comes from the pin's snapshot and not from
  // the message row.
  ASSERT_EQ(pins->size(), 2u);
  const nlohmann::ordered_json first = pinned_message_json((*pins)[0]);
  EXPECT_EQ(first["message_id"], "m1");
  EXPECT_EQ(first["content"], "first words");
  EXPECT_EQ(first["pinned_by"], kMlsUser);
  EXPECT_EQ(first["sender_username"], "bob");
  EXPECT_EQ(first["sender_display_name"], "Bob B");
  EXPECT_EQ(first["sent_at"], "2026-03-01T10:00:00Z");
  // m1 had no preview when it was pinned. The row has one now, but it goes with the edited text,
  // so it must not appear next to "first words".
  EXPECT_FALSE(first.contains("link_preview")) << "the current preview belongs to other content";
  EXPECT_TRUE(first["pinned_at"].is_string());

  const nlohmann::ordered_json second = pinned_message_json((*pins)[1]);
  EXPECT_EQ(second["message_id"], "m2");
  EXPECT_EQ(second["content"], "read https://news.example/a");
  // An unknown sender shows in two ways: the username is present as null, while the display name's
  // key is absent.
  EXPECT_TRUE(second["sender_username"].is_null());
  EXPECT_FALSE(second.contains("sender_display_name"));
  ASSERT_TRUE(second.contains("link_preview")) << "the snapshot's own preview";
  // The preview is text inside the snapshot but an object in the listing, so its url can be read
  // directly.
  EXPECT_EQ(second["link_preview"]["url"], "https://news.example/a");

  // ordered_json keeps the order in which keys were added, so this checks the order of the output
  // as well as which keys it has.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "conversation_id", "message_id", "pinned_by", "pinned_at", "content",
                                            "sender_id", "sender_username", "sender_display_name", "sent_at"}));
}

TEST_F(pinned_message_list, StoredPinsThatDoNotHoldUpAreLeftOutAlone) {
  insert_message("m1", kMemberUser, "genuine");
  insert_message("m2", kMemberUser, "other");
  // Pinning m1 also mints the pin key and leaves it in the cache, where the planted pins below
  // take it from.
  ASSERT_TRUE(pin("m1"));
  const crypto::Bytes kpin = cached_kpin();
  ASSERT_EQ(kpin.size(), 32u);
  // Each planted pin up to p-forged-sender breaks a single rule and is otherwise well formed, so
  // each log line below can be traced to one check.
  store_pin("p-other-key", "m2", snapshot_of("m2", kMemberUser), crypto::Bytes(32, 0x5A));
  store_pin("p-short-nonce", "m2", snapshot_of("m2", kMemberUser), kpin, 8);
  store_pin("p-other-message", "m2", snapshot_of("m1", kMemberUser), kpin);
  store_pin("p-other-conversation", "m2", snapshot_of("m2", kMemberUser, "c2"), kpin);
  // Every member holds the key: this one puts m2 in u1's mouth, while m2 here is u2's.
  store_pin("p-forged-sender", "m2", snapshot_of("m2", kMlsUser), kpin);
  // There is no local row for m9, so there is no sender to compare the snapshot with, and the pin
  // is kept.
  store_pin("p-unknown-message", "m9", snapshot_of("m9", kMemberUser), kpin);

  auto pins = list();
  ASSERT_TRUE(pins) << pins.error().display();
  // Seven pins are stored, one real and six planted. Five are dropped, which leaves m1 and
  // p-unknown-message.
  ASSERT_EQ(pins->size(), 2u) << ::testing::PrintToString(ids_of(*pins));
  EXPECT_EQ((*pins)[0].message_id, "m1");
  EXPECT_EQ((*pins)[0].content, "genuine");
  EXPECT_EQ((*pins)[1].id, "p-unknown-message") << "a message this device lacks still lists";
  // Each dropped pin is logged once under its own id. The text after the prefix comes from the
  // failed open and is not pinned down here.
  EXPECT_EQ(log_count("[pins] undecryptable pin p-other-key skipped: Crypto error: pin open: "), 1u) << log_text();
  EXPECT_EQ(log_count("[pins] undecryptable pin p-short-nonce skipped: Crypto error: pin nonce has wrong length: 8 (expected 12)"), 1u);
  EXPECT_EQ(log_count("[pins] pin p-other-message names a different message/conversation inside its ciphertext"), 1u);
  EXPECT_EQ(log_count("[pins] pin p-other-conversation names a different message/conversation inside its ciphertext"), 1u);
  EXPECT_EQ(log_count("[pins] pin p-forged-sender names sender u1 but message m2 is u2's"), 1u);
}

TEST_F(pinned_message_list, APinWithoutAPinnerFetchesTheKeyAsTheSigningUser) {
  insert_message("m1", kMemberUser, "imported");
  ASSERT_TRUE(run(create_pin(handle(), kConversation, "m1", std::nullopt)));
  const auto reads = bodies_sent_to(core::kPinKeystateReadPath);
  ASSERT_FALSE(reads.empty());
  // Reading the keystate needs a user even when the pin names none, so the request goes out as u1.
  // The same holds for the actor of the mint below.
  EXPECT_EQ(nlohmann::json::parse(reads.front())["user_id"], kMlsUser);
  const auto mints = bodies_sent_to(core::kPinKeystateWritePath);
  ASSERT_EQ(mints.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(mints.front())["actor_id"], kMlsUser);
  const auto pins = bodies_sent_to(core::kPinCreatePath);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(pins.front())["pinned_by"].is_null());
}

TEST_F(pinned_message_list, AListedPinNamesTheConversationAskedFor) {
  insert_message("m1", kMemberUser, "genuine");
  ASSERT_TRUE(pin("m1"));
  // Only the record's outer field is changed, and the sealed snapshot still names c1. The pin is
  // listed, and under the conversation that was asked for.
  on_world([](testbed::DsWorld& world) { world.pins[kConversation].at(0).conversation_id = "c-elsewhere"; });
  auto pins = list();
  ASSERT_TRUE(pins) << pins.error().display();
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].conversation_id, kConversation);
}

TEST_F(pinned_message_list, DamagedBase64FailsTheWholeListing) {
  insert_message("m1", kMemberUser, "genuine");
  ASSERT_TRUE(pin("m1"));
  // This text cannot be decoded at all, which fails the listing as a whole. A nonce that decodes
  // to the wrong length costs only its own pin, as p-short-nonce shows.
  on_world([](testbed::DsWorld& world) { world.pins[kConversation].at(0).nonce = "not base64!"; });
  auto pins = list();
  ASSERT_FALSE(pins);
  EXPECT_TRUE(pins.error().display().starts_with("pin nonce: invalid base64 from DS: ")) << pins.error().display();
}

TEST_F(pinned_message_list, UnpinAsksTheServiceWhichDecides) {
  insert_message("m1", kMemberUser, "genuine");
  ASSERT_TRUE(pin("m1"));
  // The id is not checked against the local messages or pins first: the request is sent and the
  // service's 404 comes back as the error.
  auto refused = run(remove_pin(handle(), kConversation, "m-never", kMlsUser));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("/v1/pins/unpin"), std::string::npos) << refused.error().display();
  EXPECT_NE(refused.error().display().find("404"), std::string::npos) << refused.error().display();
  ASSERT_TRUE(run(remove_pin(handle(), kConversation, "m1", std::nullopt)));
  const auto bodies = bodies_sent_to(core::kPinRemovePath);
  // The refused request is counted as well, so the accepted one is the second body.
  ASSERT_EQ(bodies.size(), 2u);
  // A missing actor is sent as an explicit null and is not replaced with the signed-in user.
  EXPECT_EQ(bodies[1], R"({"conversation_id":"c1","message_id":"m1","actor_id":null})");
  auto pins = list();
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->empty());
}

}  // namespace
}  // namespace venlox::engine::pinned_messages
