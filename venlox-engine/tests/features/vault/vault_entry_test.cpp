// The sealed form of a vault entry, its opening, the attachment hashes a save names, the
// stored time forms, the listing order and the cache and queue rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../../support/outbox_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/vault/vault_rows.hpp"
#include "venlox/engine/vault/vault_entry.hpp"

namespace venlox::engine::vault {
namespace {

// Exercises the vault helpers in two groups. The first works in memory: a key derived from a seed
// and a user id seals an entry, and the same pair must open it again, with hand-sealed blobs
// supplying plaintexts of any shape to the parser. The second group writes cache and queue rows
// through the fixture's database and reads them back. Most helpers return a result that must be
// tested before it is dereferenced, so an ASSERT normally stands ahead of the checks on the value.
const crypto::Bytes kSeed(32, 0x41);
const crypto::Bytes kOtherSeed(32, 0x42);

// A blob sealed by hand under the vault key of (seed, user), from the given plaintext bytes.
SealedVaultEntry seal_raw(const crypto::Bytes& seed, const std::string& user, const crypto::Bytes& plaintext) {
  auto key = derive_vault_key(seed, user);
  EXPECT_TRUE(key);
  // Twelve bytes is the length open_vault_entry accepts, so blobs made here get past the nonce
  // check and reach decryption and parsing.
  const crypto::Bytes nonce(12, 0x07);
  // The associated data is empty. GCM authenticates it, so it has to match what open_vault_entry
  // passes or none of the hand-sealed cases would open.
  auto blob = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key->view(), nonce, {}, plaintext);
  EXPECT_TRUE(blob);
  return SealedVaultEntry{.nonce = nonce, .blob = *blob};
}
crypto::Bytes framed_json(std::string_view json) { return messages::frame_body(crypto::as_bytes(json)); }
crypto::Bytes raw_bytes(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

TEST(vault_entry, two_saves_of_one_entry_differ_and_open_to_the_same_json) {
  const VaultEntryPlain plain{.v = 1, .body = "note", .pinned = true};
  auto first = seal_vault_entry(kSeed, "u1", plain);
  auto second = seal_vault_entry(kSeed, "u1", plain);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->nonce.size(), 12u);
  // Key and plaintext are the same for both saves, so the difference has to come from a fresh
  // nonce on each seal.
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->blob, second->blob);
  // The framed plaintext is padded to at least 256 bytes, and the tag follows it.
  EXPECT_EQ(first->blob.size(), 256u + 16u);
  for (const auto* sealed : {&*first, &*second}) {
    auto opened = open_vault_entry(kSeed, "u1", sealed->nonce, sealed->blob);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, plain);
    // The dump is compared as text, which pins the order of the fields as well as their values.
    EXPECT_EQ(api::to_wire_json(*opened).dump(), R"({"v":1,"body":"note","pinned":true})");
  }
}

TEST(vault_entry, the_user_id_salts_the_key) {
  auto a = derive_vault_key(kSeed, "u1");
  auto b = derive_vault_key(kSeed, "u2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view().size(), 32u);
  EXPECT_FALSE(std::ranges::equal(a->view(), b->view()));
  auto sealed = seal_vault_entry(kSeed, "u1", VaultEntryPlain{.body = "x"});
  ASSERT_TRUE(sealed);
  // The seed is unchanged and only the user id differs, so the derived key is another one and the
  // GCM tag does not verify.
  EXPECT_FALSE(open_vault_entry(kSeed, "u2", sealed->nonce, sealed->blob));
}

TEST(vault_entry, attachment_hashes_follow_the_att_list) {
  struct Case {
    std::string body;
    std::vector<std::string> hashes;
  };
  // A body that isn't a JSON object with an _att array yields no hashes and no error. In the last
  // case six elements give two hashes: the empty hash, the missing key, the missing hash and the
  // bare 7 are each skipped without dropping the elements after them.
  const Case cases[] = {
      {"plain text", {}},
      {"[1,2]", {}},
      {R"({"_txt":"no files"})", {}},
      {R"({"_att":"not a list"})", {}},
      {R"({"_att":[{"hash":"h1","key":"media/h1.enc"},{"hash":"","key":"k"},{"hash":"h3"},)"
       R"({"key":"k4"},7,{"hash":"h5","key":"media/h5.enc"}]})",
       {"h1", "h5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_attachment_hashes(c.body), c.hashes) << c.body;
}

TEST(vault_entry, opening_table) {
  const std::string user = "u1";
  auto good = seal_vault_entry(kSeed, user, VaultEntryPlain{.body = "ok"});
  ASSERT_TRUE(good);
  auto foreign = seal_vault_entry(kOtherSeed, user, VaultEntryPlain{.body = "ok"});
  ASSERT_TRUE(foreign);
  crypto::Bytes bad_tag = good->blob;
  // The tag is the tail of the blob, so flipping one bit of the last byte damages the tag and
  // leaves the ciphertext as it was.
  bad_tag.back() ^= 0x01;
  struct Case {
    std::string name;
    SealedVaultEntry sealed;
    std::optional<VaultEntryPlain> opens;  // none: an error whose text starts with `error`
    std::string error;
  };
  // The hand-sealed cases fix how tolerant the parser is. An unfamiliar v is handed back as read,
  // a missing pinned becomes false and an unknown key is ignored, while a missing body or a
  // repeated key is an error. Plaintext without the frame is still read as JSON.
  const Case cases[] = {
      {"another key", *foreign, std::nullopt, "open vault entry: "},
      {"a 16-byte nonce", {crypto::Bytes(16, 1), good->blob}, std::nullopt,
       "vault nonce has wrong length: 16 (expected 12)"},
      {"a bad tag", {good->nonce, bad_tag}, std::nullopt, "open vault entry: "},
      {"v 7", seal_raw(kSeed, user, framed_json(R"({"v":7,"body":"seven","pinned":true})")),
       VaultEntryPlain{.v = 7, .body = "seven", .pinned = true}, ""},
      {"no pinned", seal_raw(kSeed, user, framed_json(R"({"v":1,"body":"b","extra":3})")),
       VaultEntryPlain{.v = 1, .body = "b", .pinned = false}, ""},
      {"no body", seal_raw(kSeed, user, framed_json(R"({"v":1,"pinned":false})")), std::nullopt,
       "parse vault entry: "},
      {"a key twice", seal_raw(kSeed, user, framed_json(R"({"v":1,"body":"a","body":"b"})")), std::nullopt,
       "parse vault entry: "},
      {"raw JSON without the frame", seal_raw(kSeed, user, raw_bytes(R"({"v":1,"body":"raw"})")),
       VaultEntryPlain{.v = 1, .body = "raw"}, ""},
  };
  for (const auto& c : cases) {
    auto opened = open_vault_entry(kSeed, user, c.sealed.nonce, c.sealed.blob);
    if (c.opens) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
      EXPECT_EQ(*opened, *c.opens) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_TRUE(opened.error().display().find(c.error) != std::string::npos)
          << c.name << ": " << opened.error().display();
    }
  }
}

TEST(vault_entry, stored_timestamps) {
  using namespace std::chrono;
  // Builds the expected instant in UTC, so the +02:00 case at 10:00 is written as at(8, 0, 0, 0).
  const auto at = [](int h, int m, int s, int ms) {
    return sys_days{2026y / 3 / 4} + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
  };
  struct Case {
    std::string text;
    std::optional<sys_time<nanoseconds>> parsed;
  };
  // The form with a space carries no offset and is read as UTC. Digits after the dot are a decimal
  // fraction, so .5 is 500 ms; a dot without digits or a time without seconds gives no value.
  const Case cases[] = {
      {"2026-03-04T10:00:00+02:00", at(8, 0, 0, 0)},
      {"2026-03-04T10:00:00.250Z", at(10, 0, 0, 250)},
      {"2026-03-04 10:00:00", at(10, 0, 0, 0)},
      {"2026-03-04 10:00:00.5", at(10, 0, 0, 500)},
      {"2026-03-04 10:00:00.", std::nullopt},
      {"2026-03-04 10:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stored_timestamp(c.text), c.parsed) << c.text;
}

TEST(vault_entry, listing_order_is_created_at_then_id_and_stable) {
  // The two Q entries tie on both created_at and id, so only a stable sort keeps the pending one
  // ahead. A and B share a time and fall back to id order.
  std::vector<VaultEntry> entries{
      {.id = "B", .created_at = "2026-01-01T00:00:01Z"},
      {.id = "Q", .created_at = "2026-01-01T00:00:00Z", .send_state = "pending"},
      {.id = "A", .created_at = "2026-01-01T00:00:01Z"},
      {.id = "Q", .created_at = "2026-01-01T00:00:00Z"},
      {.id = "C", .created_at = "2026-01-01T00:00:00"},  // a proper prefix sorts first
  };
  sort_vault_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.id + (e.send_state ? "*" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"C", "Q*", "Q", "A", "B"}));
  // After the sort, index 1 is the pending Q. Empty strings are still written out, whereas
  // send_state appears only when it is set.
  EXPECT_EQ(vault_entry_json(entries[1]).dump(),
            R"({"id":"Q","content":"","pinned":false,"created_at":"2026-01-01T00:00:00Z","updated_at":"",)"
            R"("send_state":"pending"})");
  EXPECT_FALSE(vault_entry_json(entries[2]).contains("send_state"));
}

using testing::OutboxDatabaseTest;
// Adds nothing to the fixture; it gives the row tests their own suite name along with db() and
// count().
class vault_rows : public OutboxDatabaseTest {};

TEST_F(vault_rows, upsert_replaces_every_column) {
  ASSERT_TRUE(upsert_vault_cache_entry(db(), VaultEntry{.id = "e", .content = "one", .pinned = true,
                                                        .created_at = "c1", .updated_at = "u1"}));
  // Every column except the id differs from the first write, so one left out of the update would
  // show its old value below.
  ASSERT_TRUE(upsert_vault_cache_entry(db(), VaultEntry{.id = "e", .content = "two", .pinned = false,
                                                        .created_at = "c2", .updated_at = "u2"}));
  auto loaded = load_vault_entry(db(), "e");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (VaultEntry{.id = "e", .content = "two", .pinned = false, .created_at = "c2", .updated_at = "u2"}));
  auto missing = load_vault_entry(db(), "nope");
  ASSERT_TRUE(missing);
  // An absent row is a successful load holding an empty optional, distinct from a failed query.
  EXPECT_FALSE(*missing);
}

TEST_F(vault_rows, the_prune_keeps_a_vault_beyond_the_parameter_limit) {
  // Large enough that a statement binding one parameter per kept id would exceed the limit the
  // test is named for.
  constexpr int kKept = 40'000;
  std::vector<std::string> kept;
  // One transaction spans all the inserts, which spares a commit for each of the 40,001 rows.
  ASSERT_TRUE(db().exec("BEGIN"));
  for (int i = 0; i < kKept; ++i) {
    kept.push_back(fmt::format("e{:05d}", i));
    ASSERT_TRUE(upsert_vault_cache_entry(db(), VaultEntry{.id = kept.back(), .content = "x", .created_at = "c",
                                                          .updated_at = "c"}));
  }
  // Left out of kept, so it is the one row the first prune has to remove.
  ASSERT_TRUE(upsert_vault_cache_entry(db(), VaultEntry{.id = "gone", .content = "x", .created_at = "c",
                                                        .updated_at = "c"}));
  ASSERT_TRUE(db().exec("COMMIT"));
  auto pruned = prune_vault_cache(db(), kept);
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(count("SELECT count(*) FROM vault_entry_cache"), kKept);
  EXPECT_EQ(count("SELECT count(*) FROM vault_entry_cache WHERE id = 'gone'") , 0);
  // An empty keep list clears the whole cache; it does not mean there is nothing to do.
  ASSERT_TRUE(prune_vault_cache(db(), {}));
  EXPECT_EQ(count("SELECT count(*) FROM vault_entry_cache"), 0);
}

TEST_F(vault_rows, queue_rows_list_with_their_state_and_drain_in_order) {
  ASSERT_TRUE(insert_queued_vault_row(db(), "B", "b", "t1"));
  ASSERT_TRUE(insert_queued_vault_row(db(), "A", "a", "t1"));
  ASSERT_TRUE(insert_queued_vault_row(db(), "C", "c", "t0"));
  // Queuing an id that already exists succeeds but changes nothing: C keeps its content "c" and
  // time t0, as the checks below show.
  ASSERT_TRUE(insert_queued_vault_row(db(), "C", "ignored", "t9"));
  ASSERT_TRUE(set_vault_send_state(db(), "B", "rejected"));
  auto pending = list_pending_vault_ids(db());
  ASSERT_TRUE(pending);
  // C comes first because t0 precedes t1, and B is absent because a rejected row is no longer
  // pending.
  EXPECT_EQ(*pending, (std::vector<std::string>{"C", "A"}));
  auto queued = read_vault_outbox(db());
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 3u);
  EXPECT_EQ(queued->at(0), (VaultEntry{.id = "C", .content = "c", .pinned = false, .created_at = "t0",
                                       .updated_at = "t0", .send_state = "pending"}));
  // The outbox read includes rejected rows. B was inserted before A but comes last, since both
  // have t1 and the id breaks the tie.
  EXPECT_EQ(queued->at(2).send_state, "rejected");
  auto discarded = discard_queued_vault_row(db(), "A");
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(*discarded);
  auto again = discard_queued_vault_row(db(), "A");
  ASSERT_TRUE(again);
  // Discarding a row that is already gone is not an error; the false only reports that nothing was
  // removed.
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace venlox::engine::vault
