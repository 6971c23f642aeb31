// The device certificate's statement bytes and the checks of a certificate, in their order.
#include <gtest/gtest.h>

#include <string>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

namespace venlox::api {
namespace {

namespace mldsa = crypto::mldsa;
using Kind = DeviceCertError::Kind;

TEST(DeviceCertStatement, EmptyFieldsGiveTheThirtyNineByteStatement) {
  auto statement = device_cert_v2_bytes("", {}, {}, 0, 0);
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->size(), 39u);
  EXPECT_EQ(std::string(statement->begin(), statement->begin() + 21), "venlox-device-cert-v2");
  // Skips the 21 label bytes, two digits each. What follows is a zero byte, a one-byte length for
  // the device id, two-byte lengths for the two keys, four bytes of version and eight of time: 21
  // + 1 + 1 + 2 + 2 + 4 + 8 = 39.
  EXPECT_EQ(hex_encode(*statement).substr(42), "00" "00" "0000" "0000" "00000000" "0000000000000000");
}

TEST(DeviceCertStatement, FieldsStandAtTheirOffsetsWithTheVersionAndTimeLast) {
  const crypto::Bytes ed(32, 0xed);
  const crypto::Bytes pq(1312, 0x44);
  auto statement = device_cert_v2_bytes("dev-1", ed, pq, 1, 1'700'000'000);
  ASSERT_TRUE(statement);
  // The 39 fixed bytes plus the three fields. The id starts at 23, so its five bytes end before
  // 28, where the first key's length stands; that key fills 30 to 61, and the second has its
  // length at 62 and its bytes from 64.
  ASSERT_EQ(statement->size(), 39u + 5 + 32 + 1312);
  const auto& s = *statement;
  EXPECT_EQ(s[21], 0);
  EXPECT_EQ(s[22], 5);
  EXPECT_EQ(std::string(s.begin() + 23, s.begin() + 28), "dev-1");
  EXPECT_EQ(hex_encode(crypto::ByteView(s).subspan(28, 2)), "0020");
  EXPECT_EQ(s[30], 0xed);
  EXPECT_EQ(s[61], 0xed);
  // 0x0520 is 1312, most significant byte first.
  EXPECT_EQ(hex_encode(crypto::ByteView(s).subspan(62, 2)), "0520");
  EXPECT_EQ(s[64], 0x44);
  EXPECT_EQ(s[64 + 1311], 0x44);
  EXPECT_EQ(hex_encode(crypto::ByteView(s).last(12)), "00000001" "000000006553f100");
}

TEST(DeviceCertStatement, LengthsThatDoNotFitTheirPrefixAreRefusedInFieldOrder) {
  struct Case {
    std::size_t device_id, ed, pq;
    std::optional<DeviceCertError> error;
  };
  // The id's length has one byte, so 255 is the most it can state, and the keys' lengths have two,
  // so 65535. The last two cases break more than one limit, and the field that comes first in the
  // statement is the one reported, with its actual length.
  const Case cases[] = {
      {255, 65535, 65535, std::nullopt},
      {256, 0, 0, DeviceCertError{Kind::field_too_long, "device_id", 256}},
      {0, 65536, 0, DeviceCertError{Kind::field_too_long, "ed25519_device_pub", 65536}},
      {0, 0, 65536, DeviceCertError{Kind::field_too_long, "mldsa_device_pub", 65536}},
      {300, 70000, 70000, DeviceCertError{Kind::field_too_long, "device_id", 300}},
      {0, 70000, 65536, DeviceCertError{Kind::field_too_long, "ed25519_device_pub", 70000}},
  };
  for (const auto& c : cases) {
    auto statement = device_cert_v2_bytes(std::string(c.device_id, 'd'), crypto::Bytes(c.ed, 1),
                                          crypto::Bytes(c.pq, 2), 3, 4);
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a good statement.
    if (!c.error) {
      ASSERT_TRUE(statement) << statement.error().text();
      EXPECT_EQ(statement->size(), 39 + c.device_id + c.ed + c.pq);
    } else {
      ASSERT_FALSE(statement);
      EXPECT_EQ(statement.error(), *c.error);
    }
  }
  EXPECT_EQ(DeviceCertError({Kind::field_too_long, "device_id", 256}).text(),
            "device_id too long for cert payload (256 bytes)");
}

// Holds one account key and a signature over one device's statement, version 7. Tests alter a
// single input and verify again against that same signature. The device keys are filler bytes of
// the proper lengths, which is enough because they are only signed over here, not used as keys.
class DeviceCertVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed gives the same key pair in every run.
    auto pair = mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, crypto::Bytes(32, 0x0a));
    ASSERT_TRUE(pair);
    account_pub_ = pair->public_key;
    auto key = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, pair->seed.view());
    ASSERT_TRUE(key);
    auto statement = device_cert_v2_bytes(device_, ed_, pq_, 7, 1'700'000'000);
    ASSERT_TRUE(statement);
    signature_ = crypto::mldsa_sign(*key, *statement);
  }

  // The device keys are not parameters: they are read from the fixture at each call, so a test
  // changes them by editing ed_ or pq_, while signature_ stays as SetUp made it.
  std::expected<void, DeviceCertError> verify(crypto::ByteView account_pub, std::string_view device,
                                              std::uint32_t version, std::uint64_t issued,
                                              crypto::ByteView signature) const {
    return device_cert_v2_verify(account_pub, device, ed_, pq_, version, issued, signature);
  }

  crypto::Bytes account_pub_;
  std::string device_ = "01HZX3DEVICE";
  crypto::Bytes ed_ = crypto::Bytes(32, 0x31);
  crypto::Bytes pq_ = crypto::Bytes(1312, 0x32);
  crypto::Bytes signature_;
};

TEST_F(DeviceCertVerify, ASignatureVerifiesOnlyForTheExactStatement) {
  ASSERT_EQ(signature_.size(), kDeviceCertSignatureSize);
  EXPECT_TRUE(verify(account_pub_, device_, 7, 1'700'000'000, signature_));

  const DeviceCertError invalid{Kind::signature_invalid, {}, 0};
  // Only the id's last letter differs, and the lines below move the time and the version by one.
  EXPECT_EQ(verify(account_pub_, "01HZX3DEVICF", 7, 1'700'000'000, signature_).error(), invalid);
  EXPECT_EQ(verify(account_pub_, device_, 7, 1'700'000'001, signature_).error(), invalid);
  EXPECT_EQ(verify(account_pub_, device_, 8, 1'700'000'000, signature_).error(), invalid);
  // Flips one bit in place and flips it back after the check, so that the second key is tried with
  // the first one intact again.
  for (crypto::Bytes* key : {&ed_, &pq_}) {
    (*key)[5] ^= 1;
    EXPECT_EQ(verify(account_pub_, device_, 7, 1'700'000'000, signature_).error(), invalid);
    (*key)[5] ^= 1;
  }
  crypto::Bytes other_account = account_pub_;
  // The length stays 1312, so this gets past the length check and fails on the signature.
  other_account[100] ^= 1;
  EXPECT_EQ(verify(other_account, device_, 7, 1'700'000'000, signature_).error(), invalid);
  EXPECT_EQ(invalid.text(), "device cert signature invalid");
}

TEST_F(DeviceCertVerify, ChecksLengthsBeforeTheSignatureAndMalformedHintsBeforeTheFields) {
  struct Case {
    std::string name;
    crypto::Bytes account_pub;
    std::string device;
    crypto::Bytes signature;
    DeviceCertError error;
    std::string text;
  };
  // A copy of the good signature, so the hint is its only defect. An ML-DSA-44 signature ends in
  // four end indices, one for each polynomial, and none may exceed omega, which is 80.
  crypto::Bytes bad_hint = signature_;
  bad_hint[kDeviceCertSignatureSize - 4] = 81;  // the first polynomial's end index past omega
  const std::string too_long_id(256, 'x');
  // Several cases break two rules at once to show which is checked first. The account key's length
  // comes before the signature's, and a malformed hint is refused before the overlong id is
  // noticed. With a well-formed signature the same id gives field_too_long, since the statement
  // cannot be built.
  const Case cases[] = {
      {"short account key, short signature", crypto::Bytes(1311, 1), device_, crypto::Bytes(5, 0),
       {Kind::account_key_length, {}, 1311}, "account_id_pub has wrong length: 1311 (expected 1312)"},
      {"short signature", account_pub_, device_, crypto::Bytes(2419, 0),
       {Kind::certificate_length, {}, 2419}, "device_cert has wrong length: 2419 (expected 2420)"},
      {"all-zero signature", account_pub_, device_, crypto::Bytes(2420, 0),
       {Kind::signature_invalid, {}, 0}, "device cert signature invalid"},
      {"malformed hint with a device id too long", account_pub_, too_long_id, bad_hint,
       {Kind::signature_invalid, {}, 0}, "device cert signature invalid"},
      {"well-formed signature, device id too long", account_pub_, too_long_id, signature_,
       {Kind::field_too_long, "device_id", 256}, "device_id too long for cert payload (256 bytes)"},
  };
  for (const auto& c : cases) {
    auto verified = verify(c.account_pub, c.device, 7, 1'700'000'000, c.signature);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
    EXPECT_EQ(verified.error().text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace venlox::api
