// The catch-up request as written and the answer as read: absent optional keys, null for a
// nested record, unknown keys and variants, and the array form.
#include <gtest/gtest.h>

#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/envelope_calls.hpp"

namespace venlox::core {
namespace {

// Writes catch-up requests and watermark advances as JSON and reads answers through
// api::read_wire_text, comparing exact text, whole records or the start of an error. Several
// answers are made by gluing members onto a base string that holds the required keys. An envelope
// stays raw JSON inside the answer and becomes an EnvelopeWire in a second read, yet its types are
// already checked when the answer is read. This first test writes one request twice, before and
// after its optional parts are set.
TEST(CatchUpRecords, TheRequestLeavesOutWhatIsNotAsked) {
  CatchUpRequest request{.conversation_id = "c1", .want_envelopes = true, .user_id = "u1"};
  // The flags are written even when false and an unset device_id as null, whereas pending_in_suite
  // and advance have no key until they hold something.
  EXPECT_EQ(catch_up_request_json(request).dump(),
            R"({"conversation_id":"c1","want_envelopes":true,"want_dm":false,"want_roster":false,)"
            R"("want_membership_version":false,"want_blocked":false,"user_id":"u1","device_id":null})");
  request.pending_in_suite = 82;
  request.advance = {{.conversation_id = "c1", .device_id = "d1", .last_seq = 7, .last_fetched_at = "t"}};
  EXPECT_EQ(catch_up_request_json(request).dump(),
            R"({"conversation_id":"c1","want_envelopes":true,"want_dm":false,"want_roster":false,)"
            R"("want_membership_version":false,"pending_in_suite":82,"want_blocked":false,)"
            R"("advance":[{"conversation_id":"c1","device_id":"d1","last_seq":7,"last_fetched_at":"t"}],)"
            R"("user_id":"u1","device_id":null})");
}

// The acknowledgement a device posts once it ingested a conversation, as the service reads it.
TEST(CatchUpRecords, TheWatermarkAdvanceIsWrittenInItsKeyOrder) {
  const WatermarkAdvance advance{
      .conversation_id = "c1", .user_id = "u1", .device_id = "d1", .last_seq = 7, .last_fetched_at = "t"};
  const std::string written = api::to_wire_json(advance).dump();
  EXPECT_EQ(written, R"({"conversation_id":"c1","user_id":"u1","device_id":"d1","last_seq":7,"last_fetched_at":"t"})");
  // Reading back what was just written makes the test fail if a key name on one side drifts from
  // the other.
  auto read = api::read_wire_text<WatermarkAdvance>(written);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, advance);
}

TEST(CatchUpRecords, TheAnswerReadsWithItsDefaultsAndRefusesWhatDoesNotFit) {
  // The object is left without braces so that a case can add members before closing it.
  const std::string base = R"("authorized":true,"mls_group_id":"c1#g2","kind":"group","conversation_ids":["c1"])";
  auto minimal = api::read_wire_text<CatchUpResponse>("{" + base + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  // Fields left out of the expected record stand at their defaults, so this equality also pins
  // what an absent roster, head or envelope list reads as.
  EXPECT_EQ(*minimal, (CatchUpResponse{.authorized = true, .kind = "group", .mls_group_id = "c1#g2",
                                       .conversation_ids = {"c1"}}));

  // One head is sent as an object and the other as an array, and both fill a CatchUpHead: [2,4]
  // gives generation 2 and epoch 4. The unknown member at the end is skipped with its nested
  // content.
  auto full = api::read_wire_text<CatchUpResponse>(
      "{" + base +
      R"(,"envelopes":[{"conversation_id":"c1","id":"e1","sender_id":"sealed","ciphertext":"mls:00","sent_at":"t",)"
      R"("kind":"message","x":{"y":1}}],"roster":["u1","u2"],"head":{"generation":2,"epoch":5},)"
      R"("dm":null,"pending":null,"group_info_head":[2,4],"blocked":false,"advanced":3,"later":{"a":[1]}})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->roster, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(full->head, (CatchUpHead{.generation = 2, .epoch = 5}));
  EXPECT_EQ(full->group_info_head, (CatchUpHead{.generation = 2, .epoch = 4}));
  EXPECT_EQ(full->envelopes.size(), 1u);
  // The unknown member x is still there because the answer keeps the envelope's JSON, not just the
  // fields an envelope record knows.
  EXPECT_EQ(full->envelopes[0]["x"]["y"], 1);
  EXPECT_EQ(full->dm, std::nullopt);
  EXPECT_EQ(full->advanced, 3u);

  // Elements are taken in wire order, where kind is third, although the struct declares it ahead
  // of mls_group_id. The array may stop after the four required elements.
  auto array_form = api::read_wire_text<CatchUpResponse>(R"([false,"g","dm",[]])");
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->kind, "dm");

  // A null is accepted for dm above but not for roster, which may be absent yet must be a list
  // when sent. Likewise head may be missing, but one that is sent needs its epoch.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"authorized":true,"mls_group_id":"g","kind":"group"})", "missing field `conversation_ids`"},
      {R"({"authorized":true,"mls_group_id":"g","kind":"room","conversation_ids":[]})",
       "unknown variant `room`, expected one of `dm`, `channel`, `group`"},
      {"{" + base + R"(,"roster":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"head":{"generation":1}})", "missing field `epoch`"},
  };
  for (const auto& [text, error] : refused) {
    auto read = api::read_wire_text<CatchUpResponse>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text().starts_with(error)) << read.error().text();
  }
}

// Each envelope of an answer reads as an envelope record: a value of the wrong type anywhere
// in one, or a sequence number a signed 64-bit value cannot hold, fails the whole answer
// instead of being read as a default (a "seq" of "seven" or 1.5 as none, 2^64 - 1 as -1).
TEST(CatchUpRecords, AnEnvelopeOfTheWrongTypesFailsTheAnswer) {
  const std::string base = R"({"authorized":true,"mls_group_id":"c1","kind":"channel","conversation_ids":["c1"],)";
  // Builds an answer with one otherwise valid envelope. The fragment lands straight after the
  // value of kind, so it has to begin with its own comma.
  auto answer_with = [&](std::string_view envelope_members) {
    return base + R"("envelopes":[{"conversation_id":"c1","id":"01J0000000000000000000000A","sender_id":"sealed",)" +
           R"("ciphertext":"mls:00","sent_at":"2026-01-01T00:00:00+00:00","kind":"message")" +
           std::string(envelope_members) + "}]}";
  };
  // This is 2^63 - 1, the last sequence number that is accepted.
  auto largest = api::read_wire_text<CatchUpResponse>(answer_with(R"(,"seq":9223372036854775807)"));
  ASSERT_TRUE(largest) << largest.error().text();
  auto envelope = api::read_wire_text<EnvelopeWire>(largest->envelopes[0].dump());
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->seq, 9223372036854775807u);

  // Two limits act on seq: -1 already fails as a u64, while 18446744073709551615 fits a u64 and is
  // turned away by the lower signed limit. In the last case the envelope already has a kind, so
  // the repeat is reported and not the array's wrong type.
  const std::pair<std::string, std::string> refused[] = {
      {R"(,"seq":"seven")", R"(invalid type: string "seven", expected u64)"},
      {R"(,"seq":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"(,"seq":-1)", "invalid value: integer `-1`, expected u64"},
      {R"(,"seq":18446744073709551615)",
       "invalid value: integer `18446744073709551615`, expected a sequence number of at most 9223372036854775807"},
      {R"(,"arrival":"soon")", R"(invalid type: string "soon", expected u64)"},
      {R"(,"reply_to_id":7)", "invalid type: integer `7`, expected a string"},
      {R"(,"kind":["message"])", "duplicate field `kind`"},
  };
  for (const auto& [members, error] : refused) {
    auto read = api::read_wire_text<CatchUpResponse>(answer_with(members));
    ASSERT_FALSE(read) << members;
    EXPECT_TRUE(read.error().text().starts_with(error)) << read.error().text();
  }
  auto missing = api::read_wire_text<CatchUpResponse>(base + R"("envelopes":[{"id":"e1"}]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("missing field `conversation_id`")) << missing.error().text();
  // An empty array counts as the positional form with its first element missing, hence a length of
  // 0 and not a complaint about the type.
  auto not_a_record = api::read_wire_text<CatchUpResponse>(base + R"("envelopes":[[]]})");
  ASSERT_FALSE(not_a_record);
  EXPECT_TRUE(not_a_record.error().text().starts_with("invalid length 0, expected struct EnvelopeWire"))
      << not_a_record.error().text();
}

}  // namespace
}  // namespace venlox::core
