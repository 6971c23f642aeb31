// The file keystate's wire records: the answers as the client decodes them (a missing or
// null keystate, the array form, integers held to signed 64 bits, the tagged write answer)
// and the write body's key order.
#include <gtest/gtest.h>

#include "venlox/core/ds/file_keystate_calls.hpp"

namespace venlox::core {
namespace {

// Decodes keystate answers from literal bodies and pins the exact text of the two request bodies.
// The read answer decodes to a result around an optional, so a failure, an answer with no keystate
// and a stored keystate stay three separate outcomes, while the write answer decodes to a plain
// bool. The members below have no braces, so a test can wrap them in an object and add more.
const std::string kKeystateFields =
    R"("wrapped_keyring":"AAAA","nonce":"AAAAAAAAAAAAAAAA","key_version":2,"generation":1,"epoch":7)";

TEST(file_keys_records, AnAnswerWithoutAKeystateReadsAsNone) {
  // The third body has a keystate key only inside an unknown member, which is skipped whole, so
  // the nested 1 is neither used nor refused.
  for (const std::string body : {R"({"keystate":null})", "{}", R"({"other":1,"more":{"keystate":1}})"}) {
    auto read = decode_file_keystate_response(body);
    ASSERT_TRUE(read) << body << ": " << read.error().display();
    EXPECT_FALSE(read->has_value()) << body;
  }
}

TEST(file_keys_records, AKeystateReadsAsAnObjectOrAnArray) {
  const StoredFileKeystate expected{.wrapped_keyring = "AAAA",
                                    .nonce = "AAAAAAAAAAAAAAAA",
                                    .key_version = 2,
                                    .generation = 1,
                                    .epoch = 7};
  // The array gives its values in record order: wrapped_keyring, nonce, key_version, generation,
  // epoch. The explicit std::string gives both list elements one type, which the loop needs to
  // deduce its list.
  for (const std::string& body : {R"({"keystate":{)" + kKeystateFields + R"(,"extra":true}})",
                                 std::string(R"({"keystate":["AAAA","AAAAAAAAAAAAAAAA",2,1,7]})")}) {
    auto read = decode_file_keystate_response(body);
    ASSERT_TRUE(read && *read) << body;
    EXPECT_EQ(**read, expected) << body;
  }
}

TEST(file_keys_records, AKeystateThatDoesNotFitIsADecodeError) {
  const std::string decode_error = "ds_post /v1/read/file-keystate decode: error decoding response body";
  // A key_version of 2.0 is refused although it is a whole number, and 9223372036854775808 is
  // 2^63, one more than a signed 64-bit value holds. The shared members already include an epoch,
  // so adding another is a repeat and not a replacement, and a repeated keystate is refused even
  // when both are null.
  const std::string bodies[] = {
      R"({"keystate":{"wrapped_keyring":"AAAA","nonce":"AAAA","key_version":2.0,"generation":1,"epoch":7}})",
      R"({"keystate":{"wrapped_keyring":"AAAA","nonce":"AAAA","key_version":9223372036854775808,"generation":1,"epoch":7}})",
      R"({"keystate":{"wrapped_keyring":"AAAA","nonce":"AAAA","key_version":2,"generation":1}})",
      R"({"keystate":{)" + kKeystateFields + R"(,"epoch":8}})",
      R"({"keystate":null,"keystate":null})",
      R"({"keystate":"AAAA"})",
  };
  for (const auto& body : bodies) {
    auto read = decode_file_keystate_response(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().display(), decode_error) << body;
  }
}

TEST(file_keys_records, TheWriteAnswerIsTaggedOkAndCarriesUpdated) {
  struct Case {
    std::string body;
    std::optional<bool> updated;  // none: a decode error
  };
  // Order and unknown members do not matter, but both status and updated must be there, and a 1 is
  // not taken for true.
  const Case cases[] = {
      {R"({"status":"ok","updated":true})", true},
      {R"({"updated":false,"status":"ok","note":"kept"})", false},
      {R"({"status":"refused","updated":true})", std::nullopt},
      {R"({"status":"ok"})", std::nullopt},
      {R"({"updated":true})", std::nullopt},
      {R"({"status":"ok","updated":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = decode_file_keystate_upserted(c.body);
    // Asks whether a value is expected at all, not whether it is true: the case that expects false
    // also takes this branch.
    if (c.updated) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().display();
      EXPECT_EQ(*read, *c.updated) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().display(), "ds_post /v1/file-keys/keystate decode: error decoding response body");
    }
  }
}

TEST(file_keys_records, TheBodiesKeepTheirKeyOrder) {
  const FileKeystateUpsert upsert{.conversation_id = "c1",
                                  .wrapped_keyring = "V1JBUA==",
                                  .nonce = "Tk9OQ0U=",
                                  .key_version = 2,
                                  .generation = 0,
                                  .epoch = 4,
                                  .device_id = "d1",
                                  .actor_id = "u1",
                                  .op = std::string(kFileKeystateRotate)};
  // A generation of 0 is written like any other number and not left out.
  EXPECT_EQ(*api::to_json_text(api::to_wire_json(upsert)),
            R"({"conversation_id":"c1","wrapped_keyring":"V1JBUA==","nonce":"Tk9OQ0U=","key_version":2,)"
            R"("generation":0,"epoch":4,"device_id":"d1","actor_id":"u1","op":"rotate"})");
  EXPECT_EQ(*api::to_json_text(api::to_wire_json(FileKeystateReadRequest{.conversation_id = "c1", .user_id = "u1"})),
            R"({"conversation_id":"c1","user_id":"u1"})");
}

}  // namespace
}  // namespace venlox::core
