// The account-keys read: the request it sends, how it reads the answer, and the catch-up
// pass's prefetch that answers instead of the service.
#include <gtest/gtest.h>

#include "safety_fixture.hpp"
#include "venlox/engine/safety/account_keys_read.hpp"

namespace venlox::engine::testing {

namespace {

class safety_account_keys_read : public SafetyTest {
 protected:
  // With the default marker there are no prefetched rows to answer from, so the read goes to the
  // testbed's service.
  core::CoreResult<std::vector<safety::FetchedAccountKey>> read(std::vector<std::string> ids, CatchUpMarker marker = {}) {
    return run(safety::fetch_account_keys(handle(), std::move(ids), std::move(marker)));
  }
};

// The ids tell which users the prefetch covers and the rows what it holds for them. They are
// separate lists and need not agree in order.
CatchUpMarker marker_with_reads(std::vector<std::string> ids, std::vector<core::AccountKeyRow> rows) {
  CatchUpMarker marker{.inside_pass = true, .tasks = nullptr, .snapshot = nullptr,
                       .prefetch = std::make_shared<CatchUpPrefetch>()};
  marker.prefetch->fill({.account_key_user_ids = std::move(ids), .account_keys = std::move(rows)});
  return marker;
}

TEST_F(safety_account_keys_read, SendsTheIdsAsAskedAndReturnsRowsAsAnswered) {
  publish_key("u2", key_bytes("key-of-u2"), 4);
  publish_key("u3", key_bytes("key-of-u3"), 1);
  // "u3" is asked twice and "nobody" has no account, so four ids give three rows. A caller must
  // therefore match rows by user id, not by position.
  auto rows = read({"u3", "nobody", "u2", "u3"});
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<safety::FetchedAccountKey>{{"u3", key_bytes("key-of-u3"), 1},
                                                           {"u2", key_bytes("key-of-u2"), 4},
                                                           {"u3", key_bytes("key-of-u3"), 1}}))
      << "duplicates asked are answered twice and kept; an id without an account has no row";
  EXPECT_EQ(bodies_sent_to(core::kAccountKeysPath),
            (std::vector<std::string>{R"({"user_ids":["u3","nobody","u2","u3"]})"}));

  // Rows the caller did not ask for are not filtered here, and the array form reads too.
  answer_once(core::kAccountKeysPath, 200, R"({"keys":[["zed","AQI=",-3],{"user_id":"u2","account_id_pub":"","identity_version":0,"extra":1}]})");
  // The first row is positional and the second an object with an unknown key, and both are read.
  // "AQI=" decodes to the bytes 1 and 2, an empty string gives an empty key, and a negative
  // version is passed on as it is.
  rows = read({"u2"});
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<safety::FetchedAccountKey>{{"zed", {1, 2}, -3}, {"u2", {}, 0}}));
}

// The empty list is answered before anything that needs a signed-in session, so it succeeds where
// a real read could not.
TEST_F(safety_account_keys_read, NoIdsNoRequestEvenSignedOut) {
  sign_out_database();
  auto rows = read({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(account_key_reads(), 0u);
}

TEST_F(safety_account_keys_read, FailuresComeBackAsTheyAre) {
  const std::string decode = "ds_post /v1/read/account-keys decode: error decoding response body";
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // One bad key fails the whole read, even though the row before it is good. In "AA!A" the "!" is
  // character code 33 at offset 2, counted from zero. The version is required and must be a
  // number, so "1" in quotes is refused.
  const Case cases[] = {
      {200, R"({"keys":[{"user_id":"u2","account_id_pub":"AAAA","identity_version":1},)"
            R"({"user_id":"u3","account_id_pub":"AA!A","identity_version":1}]})",
       "account_id_pub: invalid base64 from DS: Invalid symbol 33, offset 2."},
      {200, R"({"keys":[{"user_id":"u2","account_id_pub":"AAAA"}]})", decode},
      {200, R"({"keys":[{"user_id":"u2","account_id_pub":"AAAA","identity_version":"1"}]})", decode},
      {200, R"({"rows":[]})", decode},
      {200, R"({"keys":[]} trailing)", decode},
      {503, "down", "ds_post /v1/read/account-keys 503 Service Unavailable: down"},
  };
  for (const auto& c : cases) {
    answer_once(core::kAccountKeysPath, c.status, c.body);
    auto rows = read({"u2"});
    ASSERT_FALSE(rows) << c.body;
    EXPECT_EQ(rows.error().display(), c.error) << c.body;
  }
}

TEST_F(safety_account_keys_read, AFilledPrefetchCoveringEveryIdAnswersWithoutARequest) {
  const std::vector<core::AccountKeyRow> prefetched = {{"u3", "AwM=", 7}, {"u9", "CQ==", 1}, {"u2", "AgI=", 2}};
  // The prefetch holds "u3", "u9" and "u2" in that order. "u9" was not asked for and is left out,
  // and the other two keep the prefetch's order, not that of the request.
  auto rows = read({"u2", "u3"}, marker_with_reads({"u2", "u3", "u9"}, prefetched));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<safety::FetchedAccountKey>{{"u3", {3, 3}, 7}, {"u2", {2, 2}, 2}}))
      << "the asked ids' rows, in prefetch order";
  EXPECT_EQ(account_key_reads(), 0u);

  // A prefetched key that does not decode fails like a served one.
  rows = read({"u2"}, marker_with_reads({"u2"}, {{"u2", "not base64", 2}}));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().display().rfind("account_id_pub: invalid base64 from DS: ", 0), 0u) << rows.error().display();
  EXPECT_EQ(account_key_reads(), 0u);
}

TEST_F(safety_account_keys_read, APrefetchThatDoesNotCoverEveryIdSendsTheRead) {
  publish_key("u2", key_bytes("served-u2"), 5);
  publish_key("u4", key_bytes("served-u4"), 1);
  // u4 was not among the prefetched users: the service answers for both.
  auto rows = read({"u2", "u4"}, marker_with_reads({"u2"}, {{"u2", "AgI=", 2}}));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<safety::FetchedAccountKey>{{"u2", key_bytes("served-u2"), 5},
                                                           {"u4", key_bytes("served-u4"), 1}}));
  // A prefetch that was never filled answers nothing either.
  CatchUpMarker unfilled{.inside_pass = true, .tasks = nullptr, .snapshot = nullptr,
                         .prefetch = std::make_shared<CatchUpPrefetch>()};
  // Having a prefetch object is not enough; until it is filled it covers no id and the read is
  // sent.
  rows = read({"u2"}, unfilled);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().key, key_bytes("served-u2"));
  // One request for each of the two reads in this test.
  EXPECT_EQ(account_key_reads(), 2u);
}

}  // namespace

}  // namespace venlox::engine::testing
