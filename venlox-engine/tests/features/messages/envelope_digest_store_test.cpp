// The remembered bytes of handled envelopes: the first envelope of some bytes is kept, each
// row carries the time it was written, and rows past the age are forgotten.
#include <gtest/gtest.h>

#include "../../support/account_database_fixture.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/engine/stores/ingest_store.hpp"

namespace venlox::engine::testing {
namespace {

class EnvelopeDigestStoreTest : public AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }
  std::string digest_time(std::string_view envelope_id) {
    auto time = db().query_optional_text("SELECT recorded_at FROM envelope_digest WHERE envelope_id = ?1", {envelope_id});
    EXPECT_TRUE(time && *time) << envelope_id;
    return time && *time ? **time : std::string();
  }
};

TEST_F(EnvelopeDigestStoreTest, ARowWrittenIntoAConvertedTableCarriesItsOwnTimeAndOutlivesTheOldOnes) {
  // A table converted long ago: its rows were given that conversion time.
  ASSERT_TRUE(db().exec("DROP TABLE envelope_digest;"
                        "CREATE TABLE envelope_digest (digest BLOB PRIMARY KEY, envelope_id TEXT NOT NULL) WITHOUT ROWID;"
                        "INSERT INTO envelope_digest VALUES (x'01', 'e-old');"));
  ASSERT_TRUE(core::db::add_envelope_digest_time(db(), "2020-01-01 00:00:00"));
  EXPECT_EQ(digest_time("e-old"), "2020-01-01 00:00:00");

  const crypto::Bytes bytes{0xab, 0xcd};
  const crypto::Bytes digest = stores::envelope_digest(bytes);
  stores::remember_envelope_digest(db(), digest, "e-new");
  stores::remember_envelope_digest(db(), digest, "e-copy");
  EXPECT_EQ(stores::envelope_with_digest(db(), digest), "e-new") << "the first envelope of these bytes is kept";
  const auto now = db().query_optional_text("SELECT datetime('now', '-5 minutes')");
  ASSERT_TRUE(now && *now);
  EXPECT_GE(digest_time("e-new"), **now) << "written with the time of the write, not the table's conversion";

  core::db::prune_known_envelopes(db());
  EXPECT_EQ(stores::envelope_with_digest(db(), digest), "e-new");
  EXPECT_EQ(stores::envelope_with_digest(db(), crypto::Bytes{0x01}), std::nullopt) << "older than the age: forgotten";
}

// Rows are found through the digest's first bytes: two digests that share them are two
// envelopes, each found by its own bytes, and a copy of either adds no row.
TEST_F(EnvelopeDigestStoreTest, DigestsSharingTheirFirstBytesAreKeptApartAndACopyAddsNoRow) {
  const crypto::Bytes first = stores::envelope_digest(crypto::Bytes{0x01});
  crypto::Bytes sharing = first;
  sharing.back() ^= 0xff;
  stores::remember_envelope_digest(db(), first, "e-first");
  stores::remember_envelope_digest(db(), sharing, "e-sharing");
  stores::remember_envelope_digest(db(), first, "e-copy");
  EXPECT_EQ(stores::envelope_with_digest(db(), first), "e-first");
  EXPECT_EQ(stores::envelope_with_digest(db(), sharing), "e-sharing");
  crypto::Bytes unknown = first;
  unknown.front() ^= 0xff;
  EXPECT_EQ(stores::envelope_with_digest(db(), unknown), std::nullopt);
  EXPECT_EQ(db().query_optional_integer("SELECT count(*) FROM envelope_digest")->value_or(-1), 2);
}

}  // namespace
}  // namespace venlox::engine::testing
