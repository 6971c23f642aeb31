// The MLS store in the account database: group ids and generations, timestamps, the
// lifecycle markers, the rows and texts of the library's storage, loading groups with the
// standard window and the device's signer, the KEK history and the group head peek.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "../../../venlox-core/tests/db_test_support.hpp"
#include "grovekit/codec.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/group_storage.hpp"
#include "grovekit/persistence.hpp"
#include "mls_store_fixture.hpp"
#include "venlox/core/db/mls_kv.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls {
namespace {

using namespace std::chrono;
using testing::bytes_of;
using testing::StoreDevice;

// Gives each test its own account database in a folder of its own, opened before the body and
// removed after it. Tests write through the store functions or with raw SQL, then check the result
// through the readers, through row counts or by comparing whole snapshots from library_rows. If
// opening fails, the fatal assertion in StoreDevice::open makes GoogleTest skip the body, so db()
// is not used on an empty optional.
class MlsStore : public ::testing::Test {
 protected:
  void SetUp() override { d_.open(); }
  // The connection is closed before its folder is deleted. The error_code overload keeps a failed
  // removal from throwing out of the teardown.
  void TearDown() override {
    d_.close();
    std::error_code ignored;
    std::filesystem::remove_all(d_.dir, ignored);
  }
  // Valid only between SetUp and TearDown, since it dereferences the optional connection without a
  // check.
  core::db::Connection& db() { return *d_.db; }
  // Every library row (scope X'') as hex key -> hex value.
  std::map<std::string, std::string> library_rows() {
    // An ordered map of hex text lets two snapshots be compared with one EXPECT_EQ, whatever order
    // SQLite returns the rows in. SQLite's hex() writes upper-case digits, so expected values must
    // be upper case too.
    std::map<std::string, std::string> out;
    auto stmt = db().prepare("SELECT hex(key), hex(value) FROM mls_kv WHERE scope = X''");
    while (*stmt->step()) out.emplace(*stmt->text(0), *stmt->text(1));
    return out;
  }

  // The folder carries the running test's name, so tests of this fixture do not share a database.
  // current_test_info() is already set here because GoogleTest constructs the fixture inside the
  // running test.
  StoreDevice d_{dbtest::scratch(std::string("mls-store-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name())};
};

// Generation 0 and anything below it use the bare conversation id; only positive generations add a
// "#g" suffix. Parsing must undo this without failing on ids that merely look as if they had a
// suffix.
TEST(MlsGroupIds, NameAndParse) {
  EXPECT_EQ(mls_group_id("c1", 0), "c1");
  EXPECT_EQ(mls_group_id("c1", -1), "c1");
  EXPECT_EQ(mls_group_id("c1", 3), "c1#g3");
  EXPECT_EQ(generation_label("c1", 2), bytes_of("c1#g2"));
  // One more than INT64_MAX, so the suffix overflows and the whole text must be taken as the
  // conversation id.
  const std::string too_large = "c1#g9223372036854775808";
  struct Case {
    std::string text;
    ParsedGroupId expected;
  };
  // The split is at the last "#g", so "a#g1#g2" gives "a#g1" and 2. A suffix that is empty, zero,
  // negative, overflowing or followed by other characters leaves the whole text as the id with
  // generation 0, and so does an empty id before the suffix. A leading plus is accepted, so
  // "c1#g+7" parses to 7 although mls_group_id would write "c1#g7".
  const Case cases[] = {
      {"c1#g3", {"c1", 3}},         {"c1#g0", {"c1#g0", 0}},   {"c1#g-3", {"c1#g-3", 0}},
      {"#g4", {"#g4", 0}},          {"a#g1#g2", {"a#g1", 2}},  {"c1#g+7", {"c1", 7}},
      {"c1#g7x", {"c1#g7x", 0}},    {too_large, {too_large, 0}}, {"c1#g9223372036854775807", {"c1", INT64_MAX}},
      {"plain", {"plain", 0}},      {"c1#g", {"c1#g", 0}},     {"c1#g+", {"c1#g+", 0}},
  };
  for (const Case& k : cases) EXPECT_EQ(parse_mls_group_id(k.text), k.expected) << k.text;
}

TEST_F(MlsStore, AGenerationNeverMovesBackwards) {
  EXPECT_EQ(load_mls_generation(db(), "c1"), 0);
  record_mls_generation(db(), "c1", 3);
  // A sentinel in updated_at shows whether the row is written again. Recording 2 (lower) and 3
  // (equal) must leave it in place, while 4 must replace it.
  ASSERT_TRUE(db().execute("UPDATE mls_generation SET updated_at = 'then'"));
  record_mls_generation(db(), "c1", 2);
  record_mls_generation(db(), "c1", 3);
  EXPECT_EQ(load_mls_generation(db(), "c1"), 3);
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM mls_generation WHERE updated_at = 'then'"), 1);
  record_mls_generation(db(), "c1", 4);
  EXPECT_EQ(load_mls_generation(db(), "c1"), 4);
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM mls_generation WHERE updated_at = 'then'"), 0);
  EXPECT_EQ(load_mls_generation(db(), "c2"), 0);

  // Without its table, a generation loads as 0, and recording one only logs the failure. Callers
  // get no error from either function.
  dbtest::LogCapture log("generation-broken");
  ASSERT_TRUE(db().exec("DROP TABLE mls_generation"));
  EXPECT_EQ(load_mls_generation(db(), "c1"), 0);
  record_mls_generation(db(), "c1", 5);
  EXPECT_TRUE(log.contains("[mls] generation: recording generation 5 for c1 failed: "));
}

TEST(MlsTimestamps, ParseAndWrite) {
  const auto day = sys_days(2026y / March / 1);
  const UtcTime at = day + hours(8) + minutes(5) + seconds(9);
  struct Case {
    std::string text;
    std::optional<std::pair<UtcTime, UtcTime>> expected;
  };
  // A time without a fraction stands for its whole second, so its upper bound is one second after
  // the instant; with a fraction both are equal. Offsets are subtracted: 07:35:09,25-00:30 is
  // 08:05:09.25 UTC. The form with a space needs no zone and is read as UTC, but the form with T
  // is refused without one. 30 February is refused rather than rolled into March.
  const Case cases[] = {
      {"2026-03-01 08:05:09", std::pair{at, at + seconds(1)}},
      {"2026-03-01T08:05:09.5Z", std::pair{at + milliseconds(500), at + milliseconds(500)}},
      {"2026-03-01T08:05:09Z", std::pair{at, at + seconds(1)}},
      {"2026-03-01T10:05:09+02:00", std::pair{at, at + seconds(1)}},
      {"2026-03-01T07:35:09,25-00:30", std::pair{at + milliseconds(250), at + milliseconds(250)}},
      {"2026-03-01 08:05:09.400", std::pair{at + milliseconds(400), at + milliseconds(400)}},
      {"2026-03-01T08:05:09", std::nullopt},
      {"2026-02-30 08:05:09", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& k : cases) {
    auto parsed = parse_db_timestamp(k.text);
    ASSERT_EQ(parsed.has_value(), k.expected.has_value()) << k.text;
    // Both sides are known to agree on presence here, so an expected refusal has nothing more to
    // compare.
    if (!parsed) continue;
    EXPECT_EQ(parsed->instant, k.expected->first) << k.text;
    EXPECT_EQ(parsed->upper_bound, k.expected->second) << k.text;
  }
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 250 ms gives
  // ".250", 1 µs gives ".000001" and 7 ns needs all nine.
  EXPECT_EQ(to_rfc3339(at + milliseconds(250)), "2026-03-01T08:05:09.250+00:00");
  EXPECT_EQ(to_rfc3339(at), "2026-03-01T08:05:09+00:00");
  EXPECT_EQ(to_rfc3339(at + microseconds(1)), "2026-03-01T08:05:09.000001+00:00");
  EXPECT_EQ(to_rfc3339(at + nanoseconds(7)), "2026-03-01T08:05:09.000000007+00:00");
}

TEST_F(MlsStore, JoinMarkersKeepOrReplaceTheFirstEpoch) {
  record_join_marker(db(), "c1", 0, 5, JoinMarkerVerb::InsertOrReplace);
  // InsertOrIgnore keeps the 5 already stored, while InsertOrReplace further down overwrites it
  // with 9.
  record_join_marker(db(), "c1", 0, 7, JoinMarkerVerb::InsertOrIgnore);
  EXPECT_EQ(read_join_marker(db(), "c1", 0), 5u);
  record_join_marker(db(), "c1", 0, 9, JoinMarkerVerb::InsertOrReplace);
  EXPECT_EQ(read_join_marker(db(), "c1", 0), 9u);
  // Generation 2 is its own key ("c1#g2") and does not see generation 0's markers.
  EXPECT_EQ(read_join_marker(db(), "c1", 2), std::nullopt);
  record_join_marker(db(), "c1", 2, 1, JoinMarkerVerb::InsertOrReplace);
  // Reads the raw row to pin the stored form: the key is the group id as a BLOB, and the epoch is
  // eight little-endian bytes, so epoch 1 starts with 01.
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM mls_kv WHERE scope = 'venlox_first_join' AND key = CAST('c1#g2' AS BLOB) "
                     "AND value = X'0100000000000000'"),
            1);
  EXPECT_EQ(read_join_marker(db(), "c1", 0), 9u);

  // A first join found: the join is not fresh. None found: fresh, taken once.
  mark_fresh_join(db(), "c1", 0);
  EXPECT_FALSE(take_fresh_join(db(), "c1", 0));
  mark_fresh_join(db(), "c3", 0);
  // Taking the marker also removes it, which is why the second take returns false.
  EXPECT_TRUE(take_fresh_join(db(), "c3", 0));
  EXPECT_FALSE(take_fresh_join(db(), "c3", 0));

  // A first-join value of another length reads as none.
  ASSERT_TRUE(db().execute("INSERT INTO mls_kv VALUES ('venlox_first_join', CAST('c4' AS BLOB), X'0102')"));
  EXPECT_EQ(read_join_marker(db(), "c4", 0), std::nullopt);
}

TEST_F(MlsStore, RebuildAndUnconfirmedMarkers) {
  struct Case {
    const char* value;
    bool taken;
  };
  // The marker counts only when its value is eight bytes long, but taking it deletes the row in
  // both cases. A malformed marker is therefore reported as absent once and does not linger.
  for (const Case& k : {Case{"X'0500000000000000'", true}, Case{"X'05000000'", false}}) {
    ASSERT_TRUE(db().exec(fmt::format("INSERT INTO mls_kv VALUES ('venlox_rebuild_pending', CAST('c1' AS BLOB), {})",
                                      k.value)));
    EXPECT_EQ(take_rebuild_pending(db(), "c1", 0), k.taken) << k.value;
    EXPECT_EQ(d_.count("SELECT COUNT(*) FROM mls_kv WHERE scope = 'venlox_rebuild_pending'"), 0) << k.value;
  }
  EXPECT_FALSE(take_rebuild_pending(db(), "c1", 0));

  EXPECT_FALSE(has_unconfirmed_join(db(), "c1", 0));
  ASSERT_TRUE(db().exec("INSERT INTO mls_kv VALUES ('venlox_unconfirmed_join', CAST('c1' AS BLOB), X'0300000000000000')"));
  // A row under the same key text but a TEXT key is another row.
  ASSERT_TRUE(db().exec("INSERT INTO mls_kv VALUES ('venlox_unconfirmed_join', 'c2', X'0300000000000000')"));
  // SQLite never treats a TEXT value as equal to a BLOB, so the c2 row with its TEXT key is not
  // found. Unlike the rebuild marker, this check leaves the row where it is.
  EXPECT_TRUE(has_unconfirmed_join(db(), "c1", 0));
  EXPECT_FALSE(has_unconfirmed_join(db(), "c2", 0));
  clear_unconfirmed_join(db(), "c1", 0);
  // Clearing a marker that is already gone must do no harm.
  clear_unconfirmed_join(db(), "c1", 0);
  EXPECT_FALSE(has_unconfirmed_join(db(), "c1", 0));
}

TEST(MlsLeftTree, StoredFormAndClosing) {
  using I = LeftTreeInterval;
  // Eight bytes alone hold just a start, and are read as one interval that is still open.
  std::vector<std::uint8_t> eight{7, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_left_tree(eight), (std::vector<I>{{7, std::nullopt}}));
  // Each interval takes 16 bytes, the start and then the end, both little-endian. An open end is
  // stored as eight ff bytes, and the end 20 appears as 14 in hex.
  auto two = encode_left_tree({{5, std::nullopt}, {8, 20}});
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(two, "")),
            "0500000000000000ffffffffffffffff08000000000000001400000000000000");
  two.insert(two.end(), 8, 0xAA);  // a trailing partial interval
  EXPECT_EQ(decode_left_tree(two), (std::vector<I>{{5, std::nullopt}, {8, 20}}));

  struct Case {
    std::vector<I> before;
    std::vector<I> after;
  };
  // Closing at 12 caps ends at 12 but leaves intervals that start later alone: {8, 20} becomes {8,
  // 12} and the open one from 15 stays open. An end already below 12 is kept, so {8, 10} is
  // unchanged. An end never stays below its start: {10, 9} becomes {10, 10}. Starting exactly at
  // 12 still counts as reached, giving {12, 12}.
  const Case cases[] = {
      {{{5, std::nullopt}, {8, 20}, {15, std::nullopt}}, {{5, 12}, {8, 12}, {15, std::nullopt}}},
      {{{8, 10}}, {{8, 10}}},
      {{{10, 9}}, {{10, 10}}},
      {{{12, std::nullopt}}, {{12, 12}}},
  };
  for (const Case& k : cases) EXPECT_EQ(closed_at(k.before, 12), k.after);
}

TEST_F(MlsStore, LeftTreeRowsKeepTheNewest32AndCloseInPlace) {
  std::vector<LeftTreeInterval> forty;
  // Forty intervals are eight over the limit, so starts 0 to 7 are dropped from the front and 8 to
  // 39 remain in order.
  for (std::uint64_t i = 0; i < 40; ++i) forty.push_back({i, i});
  write_left_tree(db(), "c1", 0, forty);
  const auto kept = read_left_tree(db(), "c1", 0);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front().start, 8u);
  EXPECT_EQ(kept.back().start, 39u);

  write_left_tree(db(), "c2", 1, {{5, std::nullopt}, {15, std::nullopt}});
  close_left_tree(db(), "c2", 1, 12);
  EXPECT_EQ(read_left_tree(db(), "c2", 1), (std::vector<LeftTreeInterval>{{5, 12}, {15, std::nullopt}}));
  close_left_tree(db(), "c3", 0, 12);  // nothing kept: nothing written
  // The two rows are those of c1 and c2; a close on c3 that wrote an empty list would make three.
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM mls_kv WHERE scope = 'venlox_left_tree'"), 2);
}

TEST_F(MlsStore, EntitlementIsKeptOnlyForAMembershipAfterTheRegistration) {
  // This first-join epoch is the 4 at the end of the kept texts below.
  record_join_marker(db(), "c1", 0, 4, JoinMarkerVerb::InsertOrReplace);
  struct Case {
    bool fresh;
    std::optional<std::string_view> registered;
    std::optional<std::string_view> member_since;
    std::optional<std::string> kept;
  };
  // A record needs a fresh join, two readable times and a membership instant no earlier than the
  // upper bound of the registration. Registered at 08:05:09 means up to 08:05:10, so a membership
  // at 08:05:09.400 is refused and one at 08:05:10 passes. The membership's own upper bound is
  // what gets kept, hence 08:05:11. With fractions both bounds equal the instant, so two identical
  // times of 09.100 pass.
  const Case cases[] = {
      {true, "2026-03-01 08:05:09", "2026-03-01 08:05:09.400", std::nullopt},
      {true, "2026-03-01 08:05:09", "2026-03-01 08:05:08", std::nullopt},
      {false, "2026-03-01 08:05:09", "2026-03-01 08:05:10", std::nullopt},
      {true, std::nullopt, "2026-03-01 08:05:10", std::nullopt},
      {true, "2026-03-01 08:05:09", std::nullopt, std::nullopt},
      {true, "not a time", "2026-03-01 08:05:10", std::nullopt},
      {true, "2026-03-01 08:05:09", "2026-03-01 08:05:10", "2026-03-01T08:05:11+00:00 4"},
      {true, "2026-03-01T08:05:09.100Z", "2026-03-01T08:05:09.100Z", "2026-03-01T08:05:09.100+00:00 4"},
  };
  for (const Case& k : cases) {
    // Each case starts without a record, so an entitlement kept by an earlier case cannot be
    // mistaken for a new one.
    ASSERT_TRUE(db().execute("DELETE FROM mls_kv WHERE scope = 'venlox_entitled_since'"));
    record_entitlement(db(), "c1", 0, k.fresh, k.registered, k.member_since);
    EXPECT_EQ(read_entitlement(db(), "c1", 0), k.kept) << k.registered.value_or("-") << " / "
                                                         << k.member_since.value_or("-");
  }
  // No first-join epoch: nothing to record.
  record_entitlement(db(), "c9", 0, true, "2026-03-01 08:05:09", "2026-03-01 08:05:10");
  EXPECT_EQ(read_entitlement(db(), "c9", 0), std::nullopt);
}

TEST_F(MlsStore, TheGroupStateRowOfAbcHasTheStoredKeyAndOtherScopesAreInvisible) {
  MlsKvStorage storage(db());
  ASSERT_TRUE(grovekit::write_commit_state(storage, bytes_of("abc"), grovekit::Operational{}));
  // The row key is the label, then the group id as JSON byte numbers (97, 98, 99 for "abc"), then
  // two bytes. The explicit length of 2 is needed because the leading NUL would otherwise end the
  // string at once.
  const std::string key = std::string(R"(GroupState{"value":{"vec":[97,98,99]}})") + std::string("\x00\x01", 2);
  const std::map<std::string, std::string> expected{
      {fmt::format("{:02X}", fmt::join(bytes_of(key), "")), fmt::format("{:02X}", fmt::join(bytes_of("\"Operational\""), ""))}};
  EXPECT_EQ(library_rows(), expected);

  // The same row under the empty TEXT scope is never the library's.
  ASSERT_TRUE(db().execute("DELETE FROM mls_kv"));
  ASSERT_TRUE(db().execute("INSERT INTO mls_kv (scope, key, value) VALUES ('', ?1, CAST('\"Inactive\"' AS BLOB))",
                           {core::db::Blob{bytes_of(key)}}));
  auto state = grovekit::read_group_state(storage, bytes_of("abc"));
  ASSERT_TRUE(state);
  // The read itself succeeds and yields an empty optional: a missing state is not a storage error.
  EXPECT_FALSE(*state);
  ASSERT_TRUE(grovekit::write_commit_state(storage, bytes_of("abc"), grovekit::Inactive{}));
  // Both rows exist side by side, which shows that the write under the BLOB scope did not replace
  // the one under the TEXT scope.
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM mls_kv"), 2);
}

TEST(MlsStorageErrors, TextsAndDiagnosticForms) {
  using E = grovekit::MlsStorageError;
  struct Case {
    E error;
    std::string text;
    std::string diagnostic;
  };
  // The number in the last field is used only by the tree kinds, as two hex digits for a layout
  // and as a decimal count for trailing bytes. The diagnostic form of an SQL error drops the
  // "sqlite: " prefix that its text carries.
  const Case cases[] = {
      {E::sql("sqlite: disk I/O error"), "sqlite: disk I/O error", "Sqlite(disk I/O error)"},
      {E::json({"missing field `epoch`"}), "json: missing field `epoch`", "Json(missing field `epoch`)"},
      {E{E::Kind::BinaryEncoding, "unexpected end of the stored tree", 0},
       "tree row (compact encoding): unexpected end of the stored tree",
       "CompactTree(unexpected end of the stored tree)"},
      {E{E::Kind::UnknownTreeLayout, {}, 2}, "tree row: unknown layout 0x02", "UnknownTreeLayout(0x02)"},
      {E{E::Kind::TrailingTreeBytes, {}, 3}, "tree row: 3 byte(s) after the tree", "TrailingTreeBytes(3)"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(mls_storage_error_text(k.error), k.text);
    EXPECT_EQ(mls_storage_error_diagnostic(k.error), k.diagnostic);
  }
}

TEST_F(MlsStore, UnreadableTreeRowsAreReportedAndHeldAsTheyAre) {
  d_.create("c1", 0);
  // The bytes 99 and 49 spell "c1", so this is the key of the tree row that create has just
  // written.
  const crypto::Bytes tree_key = grovekit::mls_kv_key("Tree", bytes_of(R"({"value":{"vec":[99,49]}})"));
  auto stored_tree = core::db::mls_kv_library_get(db(), tree_key);
  ASSERT_TRUE(stored_tree && *stored_tree);
  ASSERT_EQ((**stored_tree)[0], 0x00);
  // The third case keeps the valid tree and adds three bytes, so decoding gets through the tree
  // and must still refuse the row because of what follows it.
  crypto::Bytes trailing = **stored_tree;
  trailing.insert(trailing.end(), {1, 2, 3});
  struct Case {
    crypto::Bytes value;
    std::string text;
  };
  const Case cases[] = {
      {{0x00}, "tree row: unknown layout 0x00"},
      {{0x00, 0x02, 0x00}, "tree row: unknown layout 0x02"},
      {trailing, "tree row: 3 byte(s) after the tree"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(core::db::mls_kv_library_put(db(), tree_key, k.value));
    // Taken after the damaged row is in place, so the comparison at the end of the loop detects
    // any write made by the two load attempts.
    const auto rows = library_rows();
    dbtest::LogCapture log("unreadable-tree");
    // A damaged group must come back as unreadable and not as absent, since a caller could take an
    // absent group as leave to create a new one over the stored rows.
    LoadOutcome outcome = load_mls_group(db(), "c1", 0);
    ASSERT_TRUE(std::holds_alternative<GroupUnreadable>(outcome)) << k.text;
    EXPECT_EQ(std::get<GroupUnreadable>(outcome).error, k.text);
    EXPECT_TRUE(log.contains("[mls] stored group c1 is unreadable (" + k.text + ") \u2014 holding it as is"));
    auto required = require_mls_group(db(), d_.signers, "c1", 0);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().display(), "mls load: " + k.text);
    EXPECT_EQ(library_rows(), rows) << "an unreadable group was changed";
  }
}

TEST_F(MlsStore, LoadingWidensTheSenderRatchetWindowOnce) {
  grovekit::MlsGroupJoinConfig narrow;
  // The tolerance of 10 is what loading must raise to 100. The forward distance is already 1000,
  // and the padding size below is set only to show that storing the configuration again keeps its
  // other members.
  narrow.sender_ratchet_configuration = {10, 1000};
  narrow.padding_size = 16;
  d_.create("c1", 0, narrow);
  // Created before the trigger exists, because creating a group inserts rows.
  d_.create("c2", 0, narrow);
  LoadOutcome first = load_mls_group(db(), "c1", 0);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(first));
  const auto& window = std::get<grovekit::MlsGroup>(first).join_config.sender_ratchet_configuration;
  EXPECT_EQ(window.out_of_order_tolerance, 100u);
  EXPECT_EQ(window.maximum_forward_distance, 1000u);
  MlsKvStorage storage(db());
  // Reads the configuration back from the database, as the check above covers only the loaded
  // object.
  auto stored = grovekit::read_join_config(storage, bytes_of("c1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->sender_ratchet_configuration.out_of_order_tolerance, 100u);
  EXPECT_EQ((*stored)->padding_size, 16u) << "other members of the configuration changed";

  // From here every insert into mls_kv on this connection aborts. c1 must still load without a log
  // line because its window is already stored, while c2 is still narrow and runs into the trigger.
  ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER no_writes BEFORE INSERT ON main.mls_kv BEGIN "
                        "SELECT RAISE(ABORT, 'written'); END"));
  dbtest::LogCapture log("widen-once");
  EXPECT_TRUE(std::holds_alternative<grovekit::MlsGroup>(load_mls_group(db(), "c1", 0)));
  EXPECT_FALSE(log.contains("widen")) << "a group with the window was stored again";

  // A store that fails is logged; the loaded group keeps the window for this use.
  LoadOutcome refused_store = load_mls_group(db(), "c2", 0);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(refused_store));
  EXPECT_EQ(std::get<grovekit::MlsGroup>(refused_store).join_config.sender_ratchet_configuration.out_of_order_tolerance,
            100u);
  EXPECT_TRUE(log.contains("[mls] could not widen the sender-ratchet window: Sqlite("));
}

TEST_F(MlsStore, ARequiredGroupComesWithTheDevicesSigner) {
  auto missing = require_mls_group(db(), d_.signers, "c9", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "MLS group not found for conversation c9");
  EXPECT_FALSE(has_mls_group(db(), "c9"));

  grovekit::MlsGroup created = d_.create("c1", 2);
  // has_mls_group takes no generation: it looks for the group of the recorded one, which is 0
  // until generation 2 is recorded.
  EXPECT_FALSE(has_mls_group(db(), "c1")) << "generation 2 is not the one in use yet";
  record_mls_generation(db(), "c1", 2);
  EXPECT_TRUE(has_mls_group(db(), "c1"));

  auto ready = require_mls_group(db(), d_.signers, "c1", 2);
  ASSERT_TRUE(ready) << ready.error().display();
  EXPECT_EQ(ready->group.epoch(), 0u);
  // create and require_mls_group share d_.signers, so one device key must leave one entry, not
  // two.
  EXPECT_EQ(core::signer_cache_size(d_.signers), 1u) << "the ML-DSA-44 key was not taken from the cache";
  // The signer is the own leaf's key: its signatures verify under the leaf's public key.
  const auto& leaf = *ready->group.public_group.tree.tree.leaf_nodes[ready->group.own_leaf_index];
  EXPECT_EQ(leaf.payload.credential, grovekit::Credential::basic(bytes_of("u1:d1")));
  const crypto::Bytes message{4, 5, 6};
  auto signature = ready->signer->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(grovekit::verify_scheme_signature(grovekit::SignatureScheme::MLDSA44, message,
                                                leaf.payload.signature_key, *signature));
  // And the group moves on with it.
  d_.stage_update(ready->group, *ready->signer);
  d_.merge(ready->group);
  EXPECT_EQ(ready->group.epoch(), 1u);

  // "SignatureKeyPair" is 16 characters long, so this removes the key pair rows by prefix and
  // leaves the group's rows. The load then fails although d_.signers still has its entry: a cached
  // signer does not stand in for the stored key pair.
  ASSERT_TRUE(db().execute("DELETE FROM mls_kv WHERE scope = X'' AND substr(key, 1, 16) = CAST('SignatureKeyPair' AS BLOB)"));
  auto no_signer = require_mls_group(db(), d_.signers, "c1", 2);
  ASSERT_FALSE(no_signer);
  EXPECT_EQ(no_signer.error().display(), "signer not found in mls_kv");
}

TEST_F(MlsStore, APendingCommitIsDroppedOnlyWhenThisDeviceStagedIt) {
  grovekit::MlsGroup group = d_.create("c1", 0);
  auto ready = require_mls_group(db(), d_.signers, "c1", 0);
  ASSERT_TRUE(ready);
  // The snapshot shows that clearing with nothing pending succeeds without changing a row.
  const auto before = library_rows();
  ASSERT_TRUE(clear_pending_commit(ready->group, db()));
  EXPECT_EQ(library_rows(), before) << "an operational group was written";

  d_.stage_update(ready->group, *ready->signer);
  auto head = peek_group_head(db(), "c1", 0);
  // The members are the generation, the epoch and whether a commit is pending. Staging sets the
  // last one and leaves the epoch at 0.
  EXPECT_EQ(head, (GroupHead{0, 0, true}));
  ASSERT_TRUE(clear_pending_commit(ready->group, db()));
  EXPECT_EQ(peek_group_head(db(), "c1", 0), (GroupHead{0, 0, false}));
  // Loads the group afresh, so that the check covers what was stored and not just the object that
  // was cleared.
  auto reloaded = load_mls_group(db(), "c1", 0);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(reloaded));
  EXPECT_EQ(std::get<grovekit::MlsGroup>(reloaded).pending_commit(), nullptr);
}

TEST_F(MlsStore, WipingAGroupLeavesItsMarkersAndOtherGroups) {
  grovekit::MlsGroup other = d_.create("c1", 0);
  // Taken before generation 1 exists, so it holds the rows of generation 0 and the device's key
  // pair, which are exactly what must survive the wipe.
  const auto rows_of_other = library_rows();
  grovekit::MlsGroup group = d_.create("c1", 1);
  record_join_marker(db(), "c1", 1, 0, JoinMarkerVerb::InsertOrIgnore);
  ASSERT_TRUE(wipe_group_state(db(), group));
  EXPECT_TRUE(std::holds_alternative<GroupAbsent>(load_mls_group(db(), "c1", 1)));
  // The marker lives under its own scope, outside the library's rows, and so outlasts the group.
  EXPECT_EQ(read_join_marker(db(), "c1", 1), 0u);
  // What is left of the library's rows is the other group's (and the device's key pair).
  auto left = library_rows();
  // operator[] adds an empty entry for a missing key, so a lost row shows up here as a wrong
  // value. The size check after the loop finds rows of the wiped group that were left behind.
  for (const auto& [key, value] : rows_of_other) EXPECT_EQ(left[key], value);
  EXPECT_EQ(left.size(), rows_of_other.size());
}

TEST_F(MlsStore, EachEpochsKekIsKeptOnceAndTheNewest64Stay) {
  grovekit::MlsGroup group = d_.create("c1", 0);
  auto expected = grovekit::export_secret(group, "venlox-file-kek", {}, 32);
  ASSERT_TRUE(expected);
  keep_epoch_kek(db(), group);
  // Changing the stored key makes a second write visible: if the next call replaced the row, the
  // exported secret would be back.
  ASSERT_TRUE(db().execute("UPDATE file_kek_history SET kek = zeroblob(32) WHERE epoch = 0"));
  keep_epoch_kek(db(), group);  // a retry before the merge: the first key stays
  auto kept = read_epoch_kek(db(), "c1", 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(crypto::Bytes(kept->view().begin(), kept->view().end()), crypto::Bytes(32, 0));

  // With the altered row gone, the key is stored anew and can be compared with the group's real
  // exported secret.
  ASSERT_TRUE(db().execute("DELETE FROM file_kek_history"));
  keep_epoch_kek(db(), group);
  kept = read_epoch_kek(db(), "c1", 0);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::ranges::equal(kept->view(), expected->view()));

  // 64 later epochs of this group id and some of the next generation's: this epoch's key
  // is the 65th and oldest of c1 and goes; c1#g2's stay.
  ASSERT_TRUE(db().execute("DELETE FROM file_kek_history"));
  for (int epoch = 1; epoch <= 64; ++epoch) {
    ASSERT_TRUE(db().execute("INSERT INTO file_kek_history VALUES ('c1', ?1, zeroblob(32))", {std::int64_t{epoch}}));
    ASSERT_TRUE(db().execute("INSERT INTO file_kek_history VALUES ('c1#g2', ?1, zeroblob(32))", {std::int64_t{epoch}}));
  }
  keep_epoch_kek(db(), group);
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM file_kek_history WHERE mls_group_id = 'c1'"), 64);
  // Epoch 0 was written last and is still the one removed, so trimming goes by epoch number and
  // not by order of insertion.
  EXPECT_EQ(d_.count("SELECT MIN(epoch) FROM file_kek_history WHERE mls_group_id = 'c1'"), 1);
  EXPECT_EQ(d_.count("SELECT COUNT(*) FROM file_kek_history WHERE mls_group_id = 'c1#g2'"), 64);
}

TEST_F(MlsStore, TheHeadIsReadWithoutLoadingTheGroup) {
  EXPECT_EQ(peek_group_head(db(), "c1", 0), std::nullopt);
  grovekit::MlsGroup group = d_.create("c1", 3);
  auto ready = require_mls_group(db(), d_.signers, "c1", 3);
  ASSERT_TRUE(ready);
  // The messages are kept because the commit is needed again after the merge, to read its sealing
  // head.
  auto messages = d_.stage_update(ready->group, *ready->signer);
  d_.merge(ready->group);
  // A broken tree does not stop the peek: only the context and the state are read.
  ASSERT_TRUE(core::db::mls_kv_library_put(
      db(), grovekit::mls_kv_key("Tree", bytes_of(R"({"value":{"vec":[99,49,35,103,51]}})")), crypto::Bytes{0x00}));
  // The merge moved the group to epoch 1 and left no pending commit; the generation comes from the
  // "#g3" in the group id.
  EXPECT_EQ(peek_group_head(db(), "c1", 3), (GroupHead{3, 1, false}));
  EXPECT_EQ(peek_group_head(db(), "c1", 0), std::nullopt);

  // The sealing head of the commit: made at epoch 0 in generation 3.
  auto encoded = grovekit::encode_mls_message(messages.commit);
  ASSERT_TRUE(encoded);
  // The result is the epoch the commit was framed in, not the epoch 1 that it leads to. Bytes that
  // are no complete message give no position.
  EXPECT_EQ(peek_sealing_head(*encoded), (core::GroupPosition{3, 0}));
  EXPECT_EQ(peek_sealing_head(crypto::Bytes{0x00, 0x01, 0x00}), std::nullopt);
}

TEST(MlsGroupPositions, ReplacedWholePerConversation) {
  core::MlsSlots slots;
  EXPECT_EQ(published_head_get(slots, "c1"), std::nullopt);
  published_head_put(slots, "c1", 1, 7);
  // A second put for the same conversation replaces the whole position, so (1, 7) becomes (1, 9)
  // and c2 is unaffected.
  published_head_put(slots, "c1", 1, 9);
  published_head_put(slots, "c2", 2, 0);
  EXPECT_EQ(published_head_get(slots, "c1"), (core::GroupPosition{1, 9}));
  EXPECT_EQ(published_head_get(slots, "c2"), (core::GroupPosition{2, 0}));
  // The heads belong to one MlsSlots object, so a new one starts empty whatever was put into
  // another.
  EXPECT_EQ(core::MlsSlots{}.published_heads.size(), 0u);
}

}  // namespace
}  // namespace venlox::engine::mls
