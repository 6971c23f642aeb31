// The post of a sealed envelope as written, the 409 body that says the sender was behind,
// the envelope record of a catch-up answer, and which failures are worth another attempt.
#include <gtest/gtest.h>

#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/envelope_calls.hpp"

namespace venlox::core {
namespace {

// The dump is compared as one string, so key order counts as well as values. With nothing set for
// them, reply_to_id, push_to and delete_token_hash are written as null, while push_mentions gets
// no key at all. A generation of 0 is a real value and is written as 0.
TEST(seal_send_records, TheRequestWritesNullsAndLeavesOutOnlyAMissingMentionList) {
  SendEnvelopeRequest request{.id = "01J0000000000000000000000A",
                              .conversation_id = "c1",
                              .sender_id = "sealed",
                              .ciphertext = "00ff",
                              .sent_at = "2026-01-01T00:00:00+00:00",
                              .generation = 0,
                              .epoch = 3};
  EXPECT_EQ(send_envelope_request_json(request).dump(),
            R"({"id":"01J0000000000000000000000A","conversation_id":"c1","sender_id":"sealed","ciphertext":"00ff",)"
            R"("reply_to_id":null,"sent_at":"2026-01-01T00:00:00+00:00","sealed":1,"push_to":null,)"
            R"("generation":0,"epoch":3,"delete_token_hash":null})");
  request.push_to = std::vector<std::string>{"u2"};
  request.push_mentions = std::vector<std::string>{};
  // An unset generation must go out as null and not as 0, which the first half of the test shows
  // to be a value of its own.
  request.generation.reset();
  const auto with_lists = send_envelope_request_json(request);
  EXPECT_EQ(with_lists["push_to"], api::ordered_json::array({"u2"}));
  ASSERT_TRUE(with_lists.contains("push_mentions")) << "an empty list is still a list";
  EXPECT_TRUE(with_lists["push_mentions"].empty());
  EXPECT_TRUE(with_lists["generation"].is_null());

  // The testbed reads what the client writes, whole.
  auto back = api::read_wire_text<SendEnvelopeRequest>(with_lists.dump());
  ASSERT_TRUE(back) << back.error().text();
  // The round trip has to keep null apart from a number and an empty list apart from a missing
  // one, or the two requests would differ.
  EXPECT_EQ(*back, request);
}

// A head is reported when the error value is epoch_behind and both numbers are there. Key order
// and extra keys do not matter, and a negative epoch such as -2 passes through unchanged. Another
// error value, a missing generation, an epoch written as a string, plain text and an empty body
// each give nullopt instead of a failure.
TEST(seal_send_records, OnlyAWholeEpochBehindBodyNamesTheHead) {
  const std::pair<std::string_view, std::optional<EpochBehind>> cases[] = {
      {R"({"error":"epoch_behind","head_epoch":7,"head_generation":1})", EpochBehind{.head_epoch = 7, .head_generation = 1}},
      {R"({"head_generation":0,"head_epoch":-2,"error":"epoch_behind","more":1})",
       EpochBehind{.head_epoch = -2, .head_generation = 0}},
      {R"({"error":"conflict","head_epoch":7,"head_generation":1})", std::nullopt},
      {R"({"error":"epoch_behind","head_epoch":7})", std::nullopt},
      {R"({"error":"epoch_behind","head_epoch":"7","head_generation":1})", std::nullopt},
      {"epoch_behind", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, head] : cases) EXPECT_EQ(epoch_behind_from_body(body), head) << body;
}

// The leading zero of small bytes is kept: 0x0a becomes "0a" and 0x00 becomes "00", so five bytes
// give ten characters.
TEST(seal_send_records, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "000aabff10");
  EXPECT_EQ(hex_lower({}), "");
}

// The verdict follows the kind of error, not its wording: a boxed NotAMember is permanent, but a
// plain message saying the same thing is not. Among the statuses, 401, 408, 409 and 429 stay
// retryable although they are 4xx like the permanent ones.
TEST(seal_send_records, PermanentFailuresAreExactlyThoseNoRetryCanFix) {
  // Label, path and body are held fixed so that the status alone decides these cases.
  const auto refused = [](std::uint16_t status) { return ds_http_error("ds_post", kSendMessagePath, status, "no"); };
  const std::pair<CoreError, bool> cases[] = {
      {CoreError::attachment_removed(), true},
      {CoreError::boxed<NotAMember>(), true},
      {CoreError::boxed<DiscardedBeforeStored>(), true},
      {refused(400), true},
      {refused(403), true},
      {refused(404), true},
      {refused(410), true},
      {refused(422), true},
      {refused(401), false},
      {refused(408), false},
      {refused(409), false},
      {refused(429), false},
      {refused(500), false},
      {refused(503), false},
      {CoreError::network("connection reset"), false},
      {CoreError::database("disk I/O error"), false},
      {CoreError::message("you are not a member of this conversation"), false},
      {CoreError::boxed<FileKeyUnavailable>(), false},
  };
  for (const auto& [error, permanent] : cases) EXPECT_EQ(is_permanent_failure(error), permanent) << error.debug();
}

// The record reads from an object as well as from a bare array. In the object form an unknown key
// is skipped together with its nested value, here x.
TEST(catch_up_envelope_records, EnvelopesReadWithTheirDefaultsAndRefuseWhatIsMissing) {
  auto minimal = api::read_wire_text<EnvelopeWire>(
      R"({"conversation_id":"c1","id":"e1","sender_id":"sealed","ciphertext":"mls:00","sent_at":"t","kind":"message","x":{"y":[1]}})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  // Fields not named in the expected value hold their defaults, so this also checks what the
  // reader leaves in reply_to_id, target_message_id, seq and arrival.
  EXPECT_EQ(*minimal, (EnvelopeWire{.conversation_id = "c1", .id = "e1", .sender_id = "sealed",
                                    .ciphertext = "mls:00", .sent_at = "t", .kind = "message"}));

  // An array is read by position, so the order of the declared fields is part of the wire form:
  // the fifth item "r1" lands in reply_to_id and the tenth, 9, in arrival. Moving a field in the
  // declaration would change what such an answer means.
  auto full = api::read_wire_text<EnvelopeWire>(R"(["c1","e2","sealed","mls:ab","r1","t1","t","edit",4,9])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->reply_to_id, "r1");
  EXPECT_EQ(full->target_message_id, "t1");
  EXPECT_EQ(full->seq, 4u);
  EXPECT_EQ(full->arrival, 9u);

  auto no_sent_at = api::read_wire_text<EnvelopeWire>(
      R"({"conversation_id":"c1","id":"e1","sender_id":"sealed","ciphertext":"mls:00","kind":"message"})");
  ASSERT_FALSE(no_sent_at);
  EXPECT_TRUE(no_sent_at.error().text().starts_with("missing field `sent_at`")) << no_sent_at.error().text();
}

}  // namespace
}  // namespace venlox::core
