// The records of adding a device and of the security log as the client writes and reads
// them: optional members absent or null alike, required ones named when missing, keys
// written only when they hold something, and unknown members skipped.
#include <gtest/gtest.h>

#include "venlox/core/ds/enrollment_calls.hpp"

namespace venlox::core {
namespace {

// Checks the JSON of the enrollment and security-event calls on strings alone, with no server.
// Request bodies are compared as exact text. The answer readers take the request path along with
// the body and return a record or an error whose text names that path but not the rule that was
// broken, so all malformed bodies for one path share one expected message.
const std::string kReadPath = "/v1/read/enrollment";
// Contains the path handed to the reader, so it has to change together with kReadPath.
const std::string kDecodeError = "ds_post /v1/read/enrollment decode: error decoding response body";

// These six members are enough for a row to read. The object is left open so that a test can add
// optional members before closing it.
const std::string kRequiredRow =
    R"({"id":"r1","user_id":"u1","new_device_id":"d2","status":"pending","created_at":"c","expires_at":"e")";

TEST(enrollment_records_test, ARequestBodyLeavesOutAMissingKemKeyButAlwaysWritesTheLinkTag) {
  EnrollmentRequestBody body{.request_id = "r1", .new_device_ephemeral_pub = "eA==", .new_device_kem_pub = std::nullopt,
                             .verification_code = "ABCDEFGH", .created_at = "c", .expires_at = "e",
                             .link_tag = std::nullopt};
  EXPECT_EQ(write_enrollment_request_body(body).dump(),
            R"({"request_id":"r1","new_device_ephemeral_pub":"eA==","verification_code":"ABCDEFGH","created_at":"c",)"
            R"("expires_at":"e","link_tag":null})");
  // Once set, the key takes its place between the ephemeral key and the verification code, and
  // link_tag stays last.
  body.new_device_kem_pub = "aw==";
  body.link_tag = "dA==";
  EXPECT_EQ(write_enrollment_request_body(body).dump(),
            R"({"request_id":"r1","new_device_ephemeral_pub":"eA==","new_device_kem_pub":"aw==","verification_code":)"
            R"("ABCDEFGH","created_at":"c","expires_at":"e","link_tag":"dA=="})");
  EXPECT_EQ(write_read_enrollment_body({.request_id = "r1", .want_approval_fields = true}).dump(),
            R"({"request_id":"r1","want_approval_fields":true})");
}

TEST(enrollment_records_test, NoSuchRequestReadsAlikeInEveryForm) {
  // A missing request and a null one both read successfully as an empty optional, which keeps the
  // absence of a request apart from a decode error.
  for (const std::string body : {R"({"request":null})", R"({})", R"({"request":null,"extra":1})"}) {
    auto row = read_enrollment_request_response(kReadPath, body);
    ASSERT_TRUE(row) << body << ": " << row.error().display();
    EXPECT_FALSE(row->has_value()) << body;
  }
}

TEST(enrollment_records_test, OptionalMembersMissingOrNullReadAsNone) {
  // Two braces are closed here, the row's and the answer's.
  auto missing = read_enrollment_request_response(kReadPath, R"({"request":)" + kRequiredRow + "}}");
  auto nulls = read_enrollment_request_response(
      kReadPath, R"({"request":)" + kRequiredRow +
                     R"(,"new_device_ephemeral_pub":null,"new_device_kem_pub":null,"verification_code":null,)"
                     R"("approved_by_device_id":null,"wrapped_account_key":null,"unknown":[1]}})");
  // Both layers are checked, the result and the optional inside it, because the double dereference
  // below goes through both. The message asks for the error only when the read itself failed.
  ASSERT_TRUE(missing && *missing) << (missing ? "null" : missing.error().display());
  ASSERT_TRUE(nulls && *nulls) << (nulls ? "null" : nulls.error().display());
  EXPECT_EQ(**missing, **nulls);
  const EnrollmentRequestRow& row = **missing;
  EXPECT_EQ(row.status, "pending");
  EXPECT_FALSE(row.new_device_ephemeral_pub || row.new_device_kem_pub || row.verification_code ||
               row.approved_by_device_id || row.wrapped_account_key);
  // Status is kept as text, so a word outside the usual set passes through unchanged and does not
  // fail the row.
  auto weird = read_enrollment_request_response(
      kReadPath, R"({"request":{"id":"r1","user_id":"u1","new_device_id":"d2","status":"weird","created_at":"c","expires_at":"e"}})");
  ASSERT_TRUE(weird && *weird);
  EXPECT_EQ((*weird)->status, "weird");
}

TEST(enrollment_records_test, MalformedRowsAndListsFailToDecode) {
  // In turn: status missing, status null, id sent twice, a number for expires_at, and an array in
  // place of the answer object.
  for (const std::string body :
       {R"({"request":{"id":"r1","user_id":"u1","new_device_id":"d2","created_at":"c","expires_at":"e"}})",
        R"({"request":{"id":"r1","user_id":"u1","new_device_id":"d2","status":null,"created_at":"c","expires_at":"e"}})",
        R"({"request":{"id":"r1","id":"r2","user_id":"u1","new_device_id":"d2","status":"pending","created_at":"c","expires_at":"e"}})",
        R"({"request":{"id":"r1","user_id":"u1","new_device_id":"d2","status":"pending","created_at":"c","expires_at":5}})",
        R"([])"}) {
    auto row = read_enrollment_request_response(kReadPath, body);
    ASSERT_FALSE(row) << body;
    EXPECT_EQ(row.error().display(), kDecodeError);
  }
  const std::string pending_path = "/v1/read/pending-enrollments";
  auto empty = read_pending_enrollments_response(pending_path, R"({"requests":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->requests.empty());
  auto listed = read_pending_enrollments_response(pending_path, R"({"requests":[)" + kRequiredRow + "}]}");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->requests.size(), 1u);
  EXPECT_EQ(listed->requests[0].id, "r1");
  // Unlike the single request above, which may be missing, the list has to be sent even when it is
  // empty.
  auto without = read_pending_enrollments_response(pending_path, R"({})");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().display(), "ds_post /v1/read/pending-enrollments decode: error decoding response body");
}

TEST(enrollment_records_test, SecurityEventBodiesCarryOnlyWhatWasAskedFor) {
  ReadSecurityEventsBody body{.user_id = "u1", .limit = 25, .before = std::nullopt, .kinds = std::nullopt};
  // An unset cursor or kind list leaves no key behind, where link_tag above is written as null.
  EXPECT_EQ(write_read_security_events_body(body).dump(), R"({"user_id":"u1","limit":25})");
  body.before = SecurityEventCursor{.created_at = "t", .id = "e9"};
  body.kinds = std::vector<std::string>{"email_changed"};
  EXPECT_EQ(write_read_security_events_body(body).dump(),
            R"({"user_id":"u1","limit":25,"before":{"created_at":"t","id":"e9"},"kinds":["email_changed"]})");
}

TEST(enrollment_records_test, SecurityEventPagesReadWithTheirOptionalMembers) {
  const std::string path = "/v1/read/security-events";
  auto page = read_security_events_response(
      path, R"({"events":[{"id":"e1","kind":"novel_kind","created_at":"t1","device_id":null},)"
            R"({"id":"e2","kind":"device_enrolled","created_at":"t2","device_id":"d","metadata":"via=approval"}],)"
            R"("next_cursor":{"id":"e2","created_at":"t2"}})");
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->events.size(), 2u);
  // The row is filled by position: id, kind, device_id, created_at, metadata. The null device_id
  // and the metadata that was never sent both come out as none.
  EXPECT_EQ(page->events[0], (SecurityEventRow{"e1", "novel_kind", std::nullopt, "t1", std::nullopt}));
  // Here created_at comes first, although the answer sent id first.
  EXPECT_EQ(page->next_cursor, (SecurityEventCursor{"t2", "e2"}));
  // The text written back differs from the one that was read: keys return to record order and
  // absent members become explicit nulls, so e1 gains a null metadata.
  EXPECT_EQ(api::to_wire_json(*page).dump(),
            R"({"events":[{"id":"e1","kind":"novel_kind","device_id":null,"created_at":"t1","metadata":null},)"
            R"({"id":"e2","kind":"device_enrolled","device_id":"d","created_at":"t2","metadata":"via=approval"}],)"
            R"("next_cursor":{"created_at":"t2","id":"e2"}})");
  auto last = read_security_events_response(path, R"({"events":[]})");
  ASSERT_TRUE(last);
  // A page without a cursor is accepted, and writing it names the missing cursor as null.
  EXPECT_EQ(api::to_wire_json(*last).dump(), R"({"events":[],"next_cursor":null})");
  // Missing in turn are events, an event's kind, its id, its created_at, and the cursor's
  // created_at. The cursor as a whole may be absent, but one that is sent needs both members.
  for (const std::string body : {R"({})", R"({"events":[{"id":"e1","created_at":"t"}]})",
                                 R"({"events":[{"kind":"k","created_at":"t"}]})", R"({"events":[{"id":"e","kind":"k"}]})",
                                 R"({"events":[],"next_cursor":{"id":"e"}})"}) {
    auto refused = read_security_events_response(path, body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().display(), "ds_post /v1/read/security-events decode: error decoding response body");
  }
}

}  // namespace
}  // namespace venlox::core
