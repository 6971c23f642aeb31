// The sealed blob of the user's decisions and the local rules of their sync: the framing
// and sealing, the blob's record list, the merge (later wins, "not verified" wins a tie,
// malformed records skipped), the backfill of verified pins and the push decision.
#include <gtest/gtest.h>

#include <chrono>

#include "../../support/account_database_fixture.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/safety/contact_pins.hpp"
#include "venlox/engine/safety/verification_sync.hpp"

namespace venlox::engine::testing {

namespace {

using safety::VerificationRecord;

// Sealing, opening and the derivation below must all use this same seed, or the blobs would not
// open.
const crypto::Bytes kBlobSeed(32, 0x5a);
// These two keys are fingerprinted, never used to sign, so their length is free; what counts is
// that they differ and so have different fingerprints.
const crypto::Bytes kRecordKey = {1, 2, 3, 4};
const crypto::Bytes kOtherRecordKey = {9, 9, 9};

std::string fp_of(const crypto::Bytes& key) { return safety::key_fingerprint(key); }

// The blob key derived here from the standard's own steps, not through the program's code.
crypto::SecretBytes independent_blob_key(std::string_view user_id) {
  // The user id is the salt and the seed is the key material. Swapping the two would give another
  // key, and the tests that open or seal with this one would fail. The label is the program's own
  // constant, so a change of its text would go unnoticed here. The 32 bytes are the key size of
  // AES-256.
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(user_id), kBlobSeed);
  return std::move(*crypto::hkdf_expand(crypto::HashAlg::Sha256, prk,
                                        crypto::as_bytes(safety::kVerificationSyncLabel), 32));
}

TEST(verification_blob, FramingPadsTheBodyAndTheTagFollows) {
  struct Case {
    std::size_t body;
    std::size_t framed;
    std::size_t sealed;
  };
  // 251 is the longest of these bodies to fit a 256-byte frame, five bytes being taken by the
  // framing; 252 needs 257 and steps up to 272. 1000 needs 1005 and goes to 1024, not to 1008, so
  // the step is not a fixed 16 bytes. The sealed size is the frame plus the 16-byte GCM tag.
  for (const Case c : {Case{0, 256, 272}, Case{251, 256, 272}, Case{252, 272, 288}, Case{1000, 1024, 1040}}) {
    SCOPED_TRACE(c.body);
    const std::string body(c.body, 'r');
    EXPECT_EQ(messages::frame_body(crypto::as_bytes(body)).size(), c.framed);
    auto sealed = account::seal_account_blob(kBlobSeed, "u1", safety::kVerificationSyncLabel, crypto::as_bytes(body));
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_EQ(sealed->nonce.size(), 12u);
    EXPECT_EQ(sealed->sealed.size(), c.sealed);
    // The key is HKDF-SHA256 of the seed, salted with the user id, under the label.
    const auto key = independent_blob_key("u1");
    // The associated data is empty, so a blob is bound to its user and purpose by the key alone,
    // through the salt and the label.
    auto plain = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key.view(), sealed->nonce, {}, sealed->sealed);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), c.framed);
    EXPECT_EQ((*plain)[0], 0xF5);
    // The body length follows the marker byte, low byte first: 1000 is 0x03E8, stored as E8 03,
    // and 0xE8 + (0x03 << 8) = 232 + 768 = 1000.
    EXPECT_EQ((*plain)[1] | ((*plain)[2] << 8), static_cast<int>(c.body));
  }
}

// The key depends on the seed, user and label, so it is the same for both seals. The nonce has to
// be new each time, since GCM loses its protection when a nonce repeats under one key. It also
// hides that the body has not changed.
TEST(verification_blob, TwoSealsOfOneBodyDiffer) {
  const std::string body = "[]";
  auto a = account::seal_account_blob(kBlobSeed, "u1", safety::kVerificationSyncLabel, crypto::as_bytes(body));
  auto b = account::seal_account_blob(kBlobSeed, "u1", safety::kVerificationSyncLabel, crypto::as_bytes(body));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->sealed, b->sealed);
}

TEST(verification_blob, ANonceOfAnotherLengthIsRefusedBeforeDecrypting) {
  auto sealed = safety::seal_verification_blob(kBlobSeed, "u1", {});
  ASSERT_TRUE(sealed);
  // One byte short and one byte long, on either side of 12. The full error text is compared
  // because a failed tag check would refuse these nonces too; the wording shows that the length
  // check answered first.
  for (std::size_t length : {11u, 13u}) {
    const crypto::Bytes nonce(length, 1);
    auto opened = safety::open_verification_blob(kBlobSeed, "u1", nonce, sealed->sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              fmt::format("Crypto error: account blob nonce has wrong length: {} (expected 12)", length));
  }
}

TEST(verification_blob, AnUnframedPlaintextIsTakenWhole) {
  const std::string body = R"([{"peer_user_id":"p","key_fp":")" + fp_of(kRecordKey) +
                           R"(","verified":true,"decided_at":"2026-01-01T00:00:00.000Z"}])";
  const crypto::Bytes nonce(12, 3);
  const auto key = independent_blob_key("u1");
  // Seals the JSON directly, without the frame. Its first byte is '[' (0x5B), not the 0xF5 that
  // starts a framed plaintext, and the opener must then hand on the text with no header or padding
  // removed.
  auto sealed = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key.view(), nonce, {}, crypto::as_bytes(body));
  ASSERT_TRUE(sealed);
  auto opened = safety::open_verification_blob(kBlobSeed, "u1", nonce, *sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, (std::vector<VerificationRecord>{{"p", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"}}));
}

TEST(verification_blob, TheRecordsRoundTripAndOneBadElementSpoilsTheBlob) {
  const std::vector<VerificationRecord> records = {{"a", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"},
                                                   {"b", fp_of(kOtherRecordKey), false, "2026-01-02T00:00:00.000Z"}};
  auto sealed = safety::seal_verification_blob(kBlobSeed, "u1", records);
  ASSERT_TRUE(sealed);
  auto opened = safety::open_verification_blob(kBlobSeed, "u1", sealed->nonce, sealed->sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, records);
  // Opens the same blob one layer lower to see the body before it is parsed. This fixes the exact
  // JSON, with its field names, field order and lack of spaces, which the round trip above would
  // not notice changing.
  auto body = account::open_account_blob(kBlobSeed, "u1", safety::kVerificationSyncLabel, sealed->nonce, sealed->sealed);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()),
            R"([{"peer_user_id":"a","key_fp":")" + fp_of(kRecordKey) +
                R"(","verified":true,"decided_at":"2026-01-01T00:00:00.000Z"},{"peer_user_id":"b","key_fp":")" +
                fp_of(kOtherRecordKey) + R"(","verified":false,"decided_at":"2026-01-02T00:00:00.000Z"}])");

  EXPECT_FALSE(safety::open_verification_blob(kBlobSeed, "u2", sealed->nonce, sealed->sealed)) << "another user's salt";

  // The bodies below in turn lack a field, give verified as a number behind a good element, are an
  // object instead of a list, carry text after the list, and name a member twice. None may yield a
  // partial list, or a caller would take the remaining records for the whole set.
  const std::string good = R"({"peer_user_id":"a","key_fp":"x","verified":true,"decided_at":"t"})";
  for (const std::string& bad : {std::string(R"([{"peer_user_id":"a","key_fp":"x","verified":true}])"),
                                "[" + good + R"(,{"peer_user_id":"b","key_fp":"x","verified":1,"decided_at":"t"}])",
                                std::string(R"({"peer_user_id":"a"})"), "[" + good + "] x",
                                std::string(R"([{"peer_user_id":"a","peer_user_id":"b","key_fp":"x","verified":true,"decided_at":"t"}])")}) {
    SCOPED_TRACE(bad);
    auto spoiled = account::seal_account_blob(kBlobSeed, "u1", safety::kVerificationSyncLabel, crypto::as_bytes(bad));
    ASSERT_TRUE(spoiled);
    auto read = safety::open_verification_blob(kBlobSeed, "u1", spoiled->nonce, spoiled->sealed);
    ASSERT_FALSE(read);
    // rfind with position 0 tests for a prefix; the rest of the message depends on what was wrong
    // with the body.
    EXPECT_EQ(read.error().display().rfind("parse verifications: ", 0), 0u) << read.error().display();
  }
}

// Runs the local rules straight on a database connection, with no service or coroutine involved.
// Pins and decision records live in two tables, and the tests set them separately to see when one
// is derived from the other.
class verification_merge : public AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  void pin(const std::string& peer, const crypto::Bytes& key, bool verified, const char* updated_at = nullptr) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO contact_verification (peer_user_id, account_id_pub, "
                             "identity_version, verified) VALUES (?1, ?2, 1, ?3)",
                             {std::string_view(peer), core::db::Blob{key}, std::int64_t{verified ? 1 : 0}}));
    // Without a time the row keeps what the insert gave it. The backfill test passes one, because
    // a new record takes its date from this column.
    if (updated_at) {
      ASSERT_TRUE(db().execute("UPDATE contact_verification SET updated_at = ?2 WHERE peer_user_id = ?1",
                               {std::string_view(peer), std::string_view(updated_at)}));
    }
  }
  bool mark(const std::string& peer) {
    auto read = safety::read_pin(db(), peer);
    // A missing pin fails the test here, so a false result cannot pass unnoticed as "not verified"
    // when there was no pin to look at.
    EXPECT_TRUE(read && *read);
    return read && *read && (*read)->verified;
  }
  std::vector<VerificationRecord> all() {
    auto read = safety::read_all_verification_records(db());
    EXPECT_TRUE(read);
    return read ? *read : std::vector<VerificationRecord>{};
  }
  // Returns the peers whose pin changed its mark, not the peers whose records were taken.
  std::vector<std::string> merge(const std::vector<VerificationRecord>& remote) {
    auto merged = safety::merge_remote_verifications(db(), remote);
    EXPECT_TRUE(merged) << merged.error().display();
    return merged ? *merged : std::vector<std::string>{};
  }
};

TEST_F(verification_merge, TheLaterDecisionWinsAndNotVerifiedWinsATie) {
  const std::string t = "2026-03-01T10:00:00.000Z";
  struct Case {
    const char* what;
    VerificationRecord local;
    VerificationRecord remote;
    bool remote_kept;
  };
  // On equal times the remote record wins in one case: it says not verified and the local one says
  // verified. A tie can thus withdraw a verification but never grant one. Otherwise the greater
  // text wins: 11:00+05:00 is 06:00 UTC, four hours before the local 10:00Z, yet it is taken
  // because "11" sorts after "10".
  const Case cases[] = {
      {"equal times: remote not verified replaces local verified", {"", fp_of(kRecordKey), true, t}, {"", fp_of(kRecordKey), false, t}, true},
      {"equal times: remote verified never replaces local not verified", {"", fp_of(kRecordKey), false, t}, {"", fp_of(kRecordKey), true, t}, false},
      {"equal times, both verified, other fingerprints: local stays", {"", fp_of(kRecordKey), true, t}, {"", fp_of(kOtherRecordKey), true, t}, false},
      {"equal times, both not verified: local stays", {"", fp_of(kRecordKey), false, t}, {"", fp_of(kOtherRecordKey), false, t}, false},
      {"the new year beats the last millisecond of the old one",
       {"", fp_of(kRecordKey), false, "2024-12-31T23:59:59.999Z"}, {"", fp_of(kRecordKey), true, "2025-01-01T00:00:00.000Z"}, true},
      {"an older remote record loses", {"", fp_of(kRecordKey), false, "2025-01-01T00:00:00.000Z"},
       {"", fp_of(kRecordKey), true, "2024-12-31T23:59:59.999Z"}, false},
      {"the texts are compared, not the instants they name", {"", fp_of(kRecordKey), false, "2026-03-01T10:00:00.000Z"},
       {"", fp_of(kRecordKey), true, "2026-03-01T11:00:00.000+05:00"}, true},
      {"a prefix sorts first", {"", fp_of(kRecordKey), false, "2026-03-01T10:00:00.000"}, {"", fp_of(kRecordKey), true, "2026-03-01T10:00:00.000Z"}, true},
  };
  int n = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    // A peer of its own for each case keeps the record of one case from deciding the next.
    const std::string peer = "peer-" + std::to_string(n++);
    c.local.peer_user_id = c.remote.peer_user_id = peer;
    // The upsert stores the record as given, with no check of its fields. The last case needs
    // this: its local time has no offset, a form that the merge skips in a remote record.
    ASSERT_TRUE(safety::upsert_verification_record(db(), c.local));
    merge({c.remote});
    auto stored = safety::load_verification_record(db(), peer);
    ASSERT_TRUE(stored && *stored);
    // Compares whole records, so a merge that took the mark but kept the old fingerprint or time
    // would fail as well.
    EXPECT_EQ(**stored, c.remote_kept ? c.remote : c.local);
  }
}

TEST_F(verification_merge, MalformedRecordsAreSkippedAndNotDerived) {
  // A pin whose mark disagrees with its record: deriving it would flip it.
  pin("p", kRecordKey, false);
  const VerificationRecord local{"p", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"};
  ASSERT_TRUE(safety::upsert_verification_record(db(), local));
  std::string upper = fp_of(kRecordKey);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Dated a year after the local record, so it would win if it were well formed. Each entry below
  // spoils a single field, which leaves that field as the one reason for it to be skipped.
  const VerificationRecord later{"p", fp_of(kRecordKey), false, "2027-01-01T00:00:00.000Z"};
  auto with = [&](auto change) {
    VerificationRecord r = later;
    change(r);
    return r;
  };
  const std::vector<VerificationRecord> bad = {
      with([&](VerificationRecord& r) { r.key_fp = upper; }),
      with([&](VerificationRecord& r) { r.key_fp.pop_back(); }),
      with([&](VerificationRecord& r) { r.key_fp.back() = 'g'; }),
      with([&](VerificationRecord& r) { r.peer_user_id.clear(); }),
      with([&](VerificationRecord& r) { r.decided_at = "yesterday"; }),
      with([&](VerificationRecord& r) { r.decided_at = "2027-01-01T00:00:00"; }),
  };
  for (const auto& record : bad) {
    SCOPED_TRACE(record.key_fp + " " + record.peer_user_id + " " + record.decided_at);
    EXPECT_TRUE(merge({record}).empty());
    EXPECT_EQ(all(), std::vector<VerificationRecord>{local});
    EXPECT_FALSE(mark("p")) << "a skipped record derives nothing";
    // The push decision compares and does not validate. A malformed record in the blob therefore
    // counts as a difference, and the push that follows replaces it with the local table.
    EXPECT_TRUE(safety::verification_push_needed(all(), {record})) << "the blob's record differs from the local one";
  }
  // Accepted forms of the time: a space or a lower-case t in place of the T, an offset.
  for (const std::string at : {"2027-01-01 00:00:00Z", "2027-01-01t00:00:00+01:00"}) {
    VerificationRecord accepted = later;
    accepted.decided_at = at;
    // The order of the two times matters: both name the same date, and the second replaces the
    // first because 't' (0x74) sorts after a space (0x20). The text is stored as received, not
    // rewritten into one form.
    merge({accepted});
    EXPECT_EQ(all(), std::vector<VerificationRecord>{accepted});
  }
}

TEST_F(verification_merge, AMergeThatFlipsAPinReportsItOnce) {
  pin("p", kRecordKey, false);
  pin("q", kRecordKey, false);
  const VerificationRecord record{"p", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"};
  const VerificationRecord for_another_key{"q", fp_of(kOtherRecordKey), true, "2026-01-01T00:00:00.000Z"};
  // The pin of q holds another key than the one this decision names, so its mark stays and q is
  // not reported.
  EXPECT_EQ(merge({record, for_another_key}), std::vector<std::string>{"p"});
  EXPECT_TRUE(mark("p"));
  EXPECT_FALSE(mark("q")) << "a decision for another key vouches for nothing";
  // The times are now equal and both records say verified, so the local one stays and there is
  // nothing to flip.
  EXPECT_TRUE(merge({record}).empty()) << "the same record again changes nothing";
  // A peer named twice with opposite decisions flips twice.
  const VerificationRecord revoked{"p", fp_of(kRecordKey), false, "2026-02-01T00:00:00.000Z"};
  const VerificationRecord again{"p", fp_of(kRecordKey), true, "2026-03-01T00:00:00.000Z"};
  // Records are merged in list order and each flip is reported: true to false by the first, back
  // to true by the second. Callers must therefore cope with a peer named more than once, even when
  // its mark ends where it began.
  EXPECT_EQ(merge({revoked, again}), (std::vector<std::string>{"p", "p"}));
}

// A merge that fails midway leaves the table as it was: the decisions it had already taken and
// the pins it had derived from them are not kept, so the next sync merges them again whole.
TEST_F(verification_merge, AMergeThatFailsMidwayKeepsNothingOfIt) {
  pin("p", kRecordKey, false);
  pin("q", kRecordKey, false);
  // The trigger refuses q alone, so p is merged first and the failure comes second. RAISE(ABORT)
  // undoes just the failing statement and leaves an open transaction with its earlier changes, so
  // p can disappear only if the merge itself rolls back.
  ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse_q BEFORE INSERT ON verification_record WHEN NEW.peer_user_id = 'q' "
                        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  const VerificationRecord first{"p", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"};
  const VerificationRecord failing{"q", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"};
  auto merged = safety::merge_remote_verifications(db(), {first, failing});
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().display().find("the disk is full"), std::string::npos) << merged.error().display();
  EXPECT_TRUE(all().empty());
  EXPECT_FALSE(mark("p"));
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(db().in_transaction());

  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_q"));
  // Had the first attempt kept p's record and mark, this one would find a tie and report q alone.
  EXPECT_EQ(merge({first, failing}), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(all().size(), 2u);
}

TEST_F(verification_merge, BackfillGivesVerifiedPinsWithoutARecordOne) {
  // Four pins for four outcomes: a readable time is carried over into the record, an unreadable
  // one gives way to the current time, an unverified pin gets no record, and an existing record
  // stays even though its key and mark contradict the pin.
  pin("dated", kRecordKey, true, "2024-05-06 07:08:09");
  pin("undated", kOtherRecordKey, true, "not a time");
  pin("unverified", kRecordKey, false, "2024-05-06 07:08:09");
  pin("recorded", kRecordKey, true, "2024-05-06 07:08:09");
  const VerificationRecord kept{"recorded", fp_of(kOtherRecordKey), false, "2020-01-01T00:00:00.000Z"};
  ASSERT_TRUE(safety::upsert_verification_record(db(), kept));
  // Records hold whole milliseconds, so the bounds are cut to the same unit. Uncut, a start at
  // 5.0004 s would lie after a record stamped 5.000 s in that same millisecond, and the check
  // would fail now and then.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(safety::backfill_verification_records(db()));
  const auto after = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());

  const auto records = all();
  // The list is ordered by peer id, not by insertion: "recorded" was written first and comes
  // second. The indexes below rely on that.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (VerificationRecord{"dated", fp_of(kRecordKey), true, "2024-05-06T07:08:09.000Z"}));
  EXPECT_EQ(records[1], kept);
  EXPECT_EQ(records[2].peer_user_id, "undated");
  EXPECT_EQ(records[2].key_fp, fp_of(kOtherRecordKey));
  EXPECT_TRUE(records[2].verified);
  auto at = api::parse_rfc3339_millis(records[2].decided_at);
  ASSERT_TRUE(at) << records[2].decided_at;
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, after);
  // 24 characters is the form 2024-05-06T07:08:09.000Z. Since the merge compares times as text, a
  // varying number of digits would upset the order.
  EXPECT_EQ(records[2].decided_at.size(), 24u);
}

// The check runs one way, from local to remote: it asks whether the blob lacks something this
// device has. Twins must match in every field, so the same instant written without milliseconds
// still calls for a push. Where the blob names a peer twice, its last record is the one compared.
TEST(verification_push, NeededUnlessEveryLocalRecordHasAnIdenticalTwin) {
  const VerificationRecord a{"a", fp_of(kRecordKey), true, "2026-01-01T00:00:00.000Z"};
  const VerificationRecord b{"b", fp_of(kRecordKey), false, "2026-01-01T00:00:00.000Z"};
  auto changed = [&](auto change) {
    VerificationRecord r = a;
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<VerificationRecord> local;
    std::vector<VerificationRecord> remote;
    bool needed;
  };
  const Case cases[] = {
      {"an empty remote list", {a}, {}, true},
      {"identical twins", {a, b}, {b, a}, false},
      {"remote records without a local twin do not count", {a}, {a, b}, false},
      {"a local record missing remotely", {a, b}, {a}, true},
      {"another mark", {a}, {changed([](VerificationRecord& r) { r.verified = false; })}, true},
      {"another fingerprint", {a}, {changed([](VerificationRecord& r) { r.key_fp = fp_of(kOtherRecordKey); })}, true},
      {"another time text", {a}, {changed([](VerificationRecord& r) { r.decided_at = "2026-01-01T00:00:00Z"; })}, true},
      {"a peer named twice: the later record counts", {a},
       {a, changed([](VerificationRecord& r) { r.verified = false; })}, true},
      {"a peer named twice, the later identical", {a},
       {changed([](VerificationRecord& r) { r.verified = false; }), a}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(safety::verification_push_needed(c.local, c.remote), c.needed);
  }
}

}  // namespace
}  // namespace venlox::engine::testing
