// The identity records as the delivery service reads them: exact key order, base64 with
// padding, null for absent texts; and the strict reading of a rotation's answer.
#include <gtest/gtest.h>

#include "venlox/core/ds/identity_records.hpp"

namespace {

using namespace venlox::core;
namespace crypto = venlox::crypto;

// The inputs have four different lengths, so swapping two arguments of identity_key_envelope would
// show in the text. They also cover the padding: one byte gives "AQ==", two give "+/8=" and three
// give "AQID" with none. The bytes fb ff produce both + and /, which the URL-safe alphabet would
// write as - and _.
TEST(IdentityRecords, WritersKeepTheirKeyOrderAndPadding) {
  const crypto::Bytes pub = {0xfb, 0xff};
  const crypto::Bytes salt = {1};
  const crypto::Bytes nonce = {1, 2, 3};
  const crypto::Bytes wrapped = {0, 0, 0, 0};
  const IdentityKeyEnvelope envelope = identity_key_envelope(pub, salt, nonce, wrapped);
  EXPECT_EQ(identity_key_envelope_json(envelope),
            R"({"account_id_pub":"+/8=","salt":"AQ==","nonce":"AQID","wrapped_key":"AAAAAA=="})");

  // The fields are copied from the envelope, where they are base64 already; encoding the raw bytes
  // again is not needed. The version is signed, and -3 is written as it stands.
  RotateIdentityRequest rotate{.based_on_version = -3,
                               .account_id_pub = envelope.account_id_pub,
                               .salt = envelope.salt,
                               .nonce = envelope.nonce,
                               .wrapped_key = envelope.wrapped_key,
                               .user_id = std::nullopt};
  EXPECT_EQ(rotate_identity_request_json(rotate),
            R"({"based_on_version":-3,"account_id_pub":"+/8=","salt":"AQ==","nonce":"AQID",)"
            R"("wrapped_key":"AAAAAA==","user_id":null})");
  // ends_with also pins user_id as the last key, whether it holds a text or null.
  rotate.user_id = "u-1";
  EXPECT_TRUE(rotate_identity_request_json(rotate).ends_with(R"("user_id":"u-1"})"));

  EXPECT_EQ(reset_recover_request_json({.current_device_id = "d-1", .user_id = std::nullopt}),
            R"({"current_device_id":"d-1","user_id":null})");
  // Absent ids are written as null; the keys themselves are not left out.
  EXPECT_EQ(reset_recover_request_json({}), R"({"current_device_id":null,"user_id":null})");
}

TEST(IdentityRecords, RotationAnswerAcceptsOnlyTheOkVariant) {
  struct Case {
    std::string body;
    std::optional<std::int64_t> version;
  };
  // 9223372036854775807 is the largest std::int64_t and is read exactly; one more is refused
  // rather than wrapped or rounded. A conflict is refused even when it brings a version, so a
  // caller never takes that number for a completed rotation.
  const Case cases[] = {
      {R"({"status":"ok","identity_version":7})", 7},
      {R"({"identity_version":9223372036854775807,"status":"ok"})", 9223372036854775807},
      {R"({"status":"ok","identity_version":2,"extra":true})", 2},
      {R"({"status":"conflict"})", std::nullopt},
      {R"({"status":"conflict","identity_version":7})", std::nullopt},
      {R"({"status":"ok"})", std::nullopt},
      {R"({"identity_version":7})", std::nullopt},
      {R"({"status":"ok","identity_version":9223372036854775808})", std::nullopt},
      {R"({"status":"ok","identity_version":"7"})", std::nullopt},
      {R"({"status":"ok","identity_version":7} x)", std::nullopt},
      {R"({"status":"ok","status":"ok","identity_version":7})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto version = read_rotate_identity_response(c.body);
    if (c.version) {
      ASSERT_TRUE(version) << c.body << ": " << version.error().text();
      EXPECT_EQ(*version, *c.version) << c.body;
    } else {
      // The dereference runs only when the expectation has failed, which is when a version is
      // present.
      EXPECT_FALSE(version) << c.body << " read as " << *version;
    }
  }
}

}  // namespace
