// What the testbed keeps and sends in its own records: a request log entry, a sign-in mail and
// a security log entry as a test reads them back, and the room server calls it makes, each
// with its keys in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/testbed/request_log.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/sign_in.hpp"

namespace venlox::testbed {
namespace {

// The random suffix keeps runs that share the temp folder apart. The caller deletes the folder as
// its last step, so a test that stops early at a failed ASSERT leaves its folder behind.
std::filesystem::path scratch_dir(std::string_view name) {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Two requests, one with nearly every field set and one with almost none, pin the exact text of an
// entry: its key order, its defaults and its null values.
TEST(ServiceRecords, ARequestLogEntryHoldsEveryKeyInOrder) {
  const auto dir = scratch_dir("venlox-request-entry-");
  RequestLog log(dir / "requests.jsonl");
  // The repeated x-venlox-trace header is logged as one value, "t1, t2", in the order received,
  // while accept is left out of the entry.
  const Request request{.transport = Transport::h3,
                        .method = "POST",
                        .path = "/v1/x",
                        .query = "a=1",
                        .headers = {{"x-venlox-trace", "t1"}, {"accept", "*/*"}, {"x-venlox-trace", "t2"}},
                        .body = "hi",
                        .tls_group = "X25519MLKEM768"};
  // 1700000000123 ms after the epoch is 2023-11-14T22:13:20.123Z, so the milliseconds have to
  // survive into "ts". The outcome is not set here and is logged as "answered".
  log.append(request, LoggedExchange{.received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)),
                                     .status = 201,
                                     .controls = {"delay"}});
  // Everything left unset shows its default: the receive time is the epoch, the transport is http,
  // and status and tls_group are written as null instead of being omitted.
  log.append(Request{.method = "GET", .path = "/"}, LoggedExchange{.outcome = Outcome::dropped});
  const std::string expected[] = {
      R"({"seq":1,"ts":"2023-11-14T22:13:20.123Z","transport":"h3","tls_group":"X25519MLKEM768","method":"POST",)"
      R"("path":"/v1/x","query":"a=1","headers":{"x-venlox-trace":"t1, t2"},"body":"hi","body_base64":false,)"
      R"("body_size":2,"body_truncated":false,"status":201,"outcome":"answered","controls":["delay"]})",
      R"({"seq":2,"ts":"1970-01-01T00:00:00.000Z","transport":"http","tls_group":null,"method":"GET","path":"/",)"
      R"("query":"","headers":{},"body":"","body_base64":false,"body_size":0,"body_truncated":false,"status":null,)"
      R"("outcome":"dropped","controls":[]})",
  };
  // As kept in memory, and as read back from the file after a restart.
  for (const auto& entries : {log.entries_since(0), RequestLog(dir / "requests.jsonl").entries_since(0)}) {
    // The first log is still open while the second one reads the file, so each append must have
    // reached the file without waiting for the log's destructor. Sequence numbers start at 1, so
    // entries_since(0) returns both entries.
    ASSERT_EQ(entries.size(), 2u);
    // Comparing dumped text instead of JSON values makes the key order count.
    EXPECT_EQ(entries[0].dump(), expected[0]);
    EXPECT_EQ(entries[1].dump(), expected[1]);
  }
  std::filesystem::remove_all(dir);
}

TEST(ServiceRecords, ASignInMailIsReadBackAsSpooled) {
  const auto dir = scratch_dir("venlox-mail-spool-");
  SignInDesk desk(dir);
  // The time is passed in, so sent_at_ms is exactly 5. The code differs from run to run and is
  // therefore spliced into the expected text below.
  const auto code = issue_otp(desk, "Ann@Example.org", std::chrono::system_clock::time_point(std::chrono::milliseconds(5)));
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(issue_otp(desk, "bob@example.org", std::chrono::system_clock::time_point(std::chrono::milliseconds(6))));
  // The lookup ignores case, yet the mail keeps the address as it was typed. Bob's mail must not
  // appear, hence exactly one result.
  const auto mails = mails_to(desk, "ann@example.org");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].dump(), R"({"to":"Ann@Example.org","subject":"Your Venlox sign-in code","code":")" + *code +
                                 R"(","text":"Your sign-in code is )" + *code +
                                 R"(. It is valid for 10 minutes.","sent_at_ms":5})");
  std::filesystem::remove_all(dir);
}

TEST(ServiceRecords, ASecurityLogEntryNamesItsCallerAndKeepsTheEventAsSent) {
  const auto dir = scratch_dir("venlox-security-log-");
  ServerState state(dir);
  const core::SecurityEventBody event{.kind = "device_linked", .device_id = "d2", .user_id = "u1"};
  // The caller is device d1 and the event concerns d2, so a mix-up of the two would show in the
  // entry. A false result goes with the event having been stored.
  ASSERT_FALSE(ds_routes::append_security_event(state, DsCaller{.user_id = "u1", .device_id = "d1"}, event));
  ASSERT_EQ(state.ds.security_events.size(), 1u);
  const auto& entry = state.ds.security_events[0];
  // These two values are made during the append and cannot be predicted. Their presence is
  // asserted first because operator[] on a const JSON object must not be given a missing key.
  ASSERT_TRUE(entry.contains("id") && entry.contains("created_at"));
  // The unset metadata is still written, as null.
  EXPECT_EQ(entry.dump(), R"({"caller":{"user_id":"u1","device_id":"d1"},)"
                          R"("event":{"kind":"device_linked","device_id":"d2","metadata":null,"user_id":"u1"},"id":)" +
                              entry["id"].dump() + R"(,"created_at":)" + entry["created_at"].dump() + "}");
  std::filesystem::remove_all(dir);
}

TEST(ServiceRecords, RoomServerCallsAreWrittenWithTheirKeys) {
  // ordered_json keeps keys in insertion order, so each dump shows the order in which to_wire_json
  // wrote them.
  const std::pair<api::ordered_json, std::string> cases[] = {
      {api::to_wire_json(RoomCall{.room = "g1"}), R"({"room":"g1"})"},
      {api::to_wire_json(RoomsCall{.names = {"a", "b"}}), R"({"names":["a","b"]})"},
      {api::to_wire_json(ParticipantCall{.room = "g1", .identity = "d-1"}), R"({"room":"g1","identity":"d-1"})"},
      {api::to_wire_json(DataCall{.room = "g1", .data = "eyJ9", .identity = "venlox-ds"}),
       R"({"room":"g1","data":"eyJ9","identity":"venlox-ds"})"},
  };
  for (const auto& [written, text] : cases) EXPECT_EQ(written.dump(), text);
}

// A chunk's answer written straight as text is byte for byte the answer written through the
// value tree: a held chunk, none held, texts that need escapes, and a text that is not UTF-8
// (its bad byte replaced, as the tree's writer replaces it).
TEST(ServiceRecords, AChunkAnswerWrittenAsTextIsTheAnswerTheRecordWrites) {
  // The space after \x07 is needed: a hex escape takes every hex digit that follows, so the "de"
  // of "del" would otherwise become part of it.
  const core::GetChunkResponse cases[] = {
      {.sealed = std::string(300'000, 'A') + "+/==", .acked_through = 7},
      {.sealed = std::nullopt, .acked_through = -1},
      {.sealed = std::string("quote \" back\\ tab\t line\n bell\x07 del\x7f \xc3\xa9"), .acked_through = 0},
      {.sealed = std::string("not utf-8 \xff\xfe here"), .acked_through = 3},
  };
  for (const auto& answer : cases) {
    // Both writers get the same answer, and the tree's output serves as the reference for status,
    // content type and body.
    const Response through_tree = ds_routes::record_response(answer);
    const Response as_text = ds_routes::record_text_response(answer);
    EXPECT_EQ(as_text.status, through_tree.status);
    EXPECT_EQ(as_text.content_type, through_tree.content_type);
    EXPECT_EQ(as_text.body, through_tree.body) << through_tree.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace venlox::testbed
