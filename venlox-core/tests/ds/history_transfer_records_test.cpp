// The answers of the history-transfer calls: the four-way answer of each status, the failure
// text of every other status, the "ok" answer's forms, and the status record's decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "venlox/core/ds/history_transfer_calls.hpp"

namespace venlox::core {
namespace {

// Always supplies a body, possibly an empty one. An answer whose body could not be read is a
// different case, so the tests for it build RawDsAnswer themselves with std::nullopt.
RawDsAnswer answer(std::uint16_t status, std::string body) { return RawDsAnswer{.status = status, .body = body}; }

// classify_history_answer gives two layers: the outer result fails for statuses the caller has no
// branch for, and the inner variant holds DsNotFound, DsConflict, DsRateLimited or the decoded
// response. ASSERT_TRUE on a 404 therefore only says that the status was recognised, not that the
// call succeeded.
TEST(history_transfer_answers, StatusesOtherThanTheFourAreFailuresNamingPathStatusAndBody) {
  auto busy = classify_history_answer<TransferStatusResponse>(kHistoryStatusPath, answer(503, "busy"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "/v1/history-transfer/status failed (503 Service Unavailable): busy");
  // 599 has no registered reason phrase, so the failure text carries a placeholder between the
  // brackets instead of leaving them half filled.
  auto odd = classify_history_answer<StatusOk>(kHistoryCancelPath, answer(599, "x"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "/v1/history-transfer/cancel failed (599 <unknown status code>): x");
  // With no body the text still ends in the colon and its space, the same as it would for an empty
  // body.
  auto unread = classify_history_answer<StatusOk>(kHistoryCancelPath,
                                                  RawDsAnswer{.status = 500, .body = std::nullopt});
  EXPECT_EQ(unread.error().display(), "/v1/history-transfer/cancel failed (500 Internal Server Error): ");

  auto missing = classify_history_answer<StatusOk>(kHistoryCancelPath, answer(404, "gone"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<DsNotFound>(*missing));
  auto limited = classify_history_answer<StatusOk>(kHistoryCancelPath, answer(429, "slow down"));
  ASSERT_TRUE(limited);
  EXPECT_TRUE(std::holds_alternative<DsRateLimited>(*limited));
  // An empty 409 body is still a conflict, with empty text; it does not turn into a failure.
  auto empty_conflict = classify_history_answer<StatusOk>(kHistoryCancelPath, answer(409, ""));
  ASSERT_TRUE(empty_conflict);
  EXPECT_EQ(std::get<DsConflict>(*empty_conflict).text, "");
  // The literal is split in two because b is a hex digit, and "\xffb" would be read as a single
  // escape. The byte 0xff never occurs in valid UTF-8, so it comes back as U+FFFD, the three bytes
  // ef bf bd, with its neighbours kept.
  auto bad_utf8 = classify_history_answer<StatusOk>(kHistoryCancelPath, answer(409, std::string("a\xff" "b")));
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(std::get<DsConflict>(*bad_utf8).text, "a\xef\xbf\xbd" "b");
  // A 2xx body that cannot be read or decoded is an error, not an answer.
  auto unreadable = classify_history_answer<StatusOk>(
      kHistoryCancelPath, RawDsAnswer{.status = 200, .body = std::nullopt, .unread_reason = "reset"});
  // The unread_reason takes the place of the decoder's message after "decode: ", so a broken read
  // can be told from a malformed body.
  EXPECT_EQ(unreadable.error().display(), "ds_post /v1/history-transfer/cancel decode: reset");
}

// Each body goes both to parse_ok_status and through classify_history_answer with a 200, so the
// two readings cannot drift apart.
TEST(history_transfer_answers, TheOkAnswerIsAnObjectWhoseStatusIsOk) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Extra keys and surrounding white space are accepted. A repeated status key is refused even
  // when both values are "ok", and so is text after the closing brace.
  const std::vector<Case> cases = {{R"({"status":"ok"})", true},
                                   {R"({"status":"ok","since":3})", true},
                                   {R"( {"note":null,"status":"ok"} )", true},
                                   {R"({"status":"done"})", false},
                                   {R"({})", false},
                                   {R"("ok")", false},
                                   {R"(["ok"])", false},
                                   {R"({"status":"ok","status":"ok"})", false},
                                   {R"({"status":"ok"} x)", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok_status(c.body), c.ok) << c.body;
    auto decoded = classify_history_answer<StatusOk>(kHistoryCompletePath, answer(200, c.body));
    EXPECT_EQ(decoded.has_value(), c.ok) << c.body;
    if (!c.ok) {
      // The decode error is the same fixed text for a wrong status, a wrong shape and broken JSON,
      // so callers cannot tell these apart by it.
      EXPECT_EQ(decoded.error().display(), "ds_post /v1/history-transfer/complete decode: error decoding response body");
    }
  }
}

// Ties the writer to the reader: a change to status_ok_json that parse_ok_status no longer accepts
// fails here.
TEST(history_transfer_answers, TheOkAnswerIsWrittenAsItIsRead) {
  const std::string written = status_ok_json().dump();
  EXPECT_EQ(written, R"({"status":"ok"})");
  EXPECT_TRUE(parse_ok_status(written));
}

TEST(history_transfer_answers, TheStatusRecordNeedsItsKeysAndKnownStates) {
  // A fragment without its braces and without state and expires_at, so that each case below can
  // append its own. The acked_through of -1 also requires a signed reading.
  const std::string base =
      R"("transfer_id":"t1","src_device_id":"d1","dst_device_id":"d2","via":"link","req":"e30=","req_sig":"AA==",)"
      R"("acked_through":-1,"stored_through":2)";
  auto without_acceptance = classify_history_answer<TransferStatusResponse>(
      kHistoryStatusPath, answer(200, "{" + base + R"(,"state":"requested","expires_at":5})"));
  ASSERT_TRUE(without_acceptance) << without_acceptance.error().display();
  const auto& read = std::get<TransferStatusResponse>(*without_acceptance);
  // The keys acc and acc_sig are absent from the body, and the record shows them as empty
  // optionals rather than failing.
  EXPECT_FALSE(read.acc);
  EXPECT_FALSE(read.acc_sig);
  EXPECT_EQ(read.stored_through, 2);
  EXPECT_FALSE(classify_history_answer<TransferStatusResponse>(kHistoryStatusPath,
                                                               answer(200, "{" + base + R"(,"state":"requested"})")))
      << "expires_at is required";
  EXPECT_FALSE(classify_history_answer<TransferStatusResponse>(
      kHistoryStatusPath, answer(200, "{" + base + R"(,"state":"paused","expires_at":5})")))
      << "paused is no state of the service";
  // Each known state is decoded and turned back into text, which catches a name that is mapped to
  // the wrong enumerator in either direction.
  for (const char* state : {"requested", "accepted", "completed", "declined", "cancelled"}) {
    auto decoded = classify_history_answer<TransferStatusResponse>(
        kHistoryStatusPath, answer(200, "{" + base + ",\"state\":\"" + state + "\",\"expires_at\":5}"));
    ASSERT_TRUE(decoded) << state;
    EXPECT_EQ(ds_transfer_state_text(std::get<TransferStatusResponse>(*decoded).state), state);
  }
}

// The dumped text is compared, so a reordered field or added white space fails. An idx of 0 is
// written out like any other number, not dropped as a default.
TEST(history_transfer_answers, RequestBodiesAreCompactInDeclaredOrder) {
  EXPECT_EQ(api::to_wire_json(PutChunkRequest{.transfer_id = "t1", .idx = 4, .sealed = "AQ=="}).dump(),
            R"({"transfer_id":"t1","idx":4,"sealed":"AQ=="})");
  EXPECT_EQ(api::to_wire_json(ChunkRequest{.transfer_id = "t1", .idx = 0}).dump(), R"({"transfer_id":"t1","idx":0})");
  EXPECT_EQ(api::to_wire_json(AcceptTransferBody{.transfer_id = "t", .acc = "a", .acc_sig = "s"}).dump(),
            R"({"transfer_id":"t","acc":"a","acc_sig":"s"})");
  // A chunk answer may come without sealed, as long as acked_through is there; the second body,
  // with a null sealed and no acked_through, is refused.
  auto chunk = classify_history_answer<GetChunkResponse>(kHistoryChunkGetPath, answer(200, R"({"acked_through":2})"));
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(std::get<GetChunkResponse>(*chunk).sealed);
  EXPECT_FALSE(classify_history_answer<GetChunkResponse>(kHistoryChunkGetPath, answer(200, R"({"sealed":null})")));
}

}  // namespace
}  // namespace venlox::core
