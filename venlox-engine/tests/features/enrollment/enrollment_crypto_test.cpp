// The cryptography of adding a device: request ids commit to the new device's
// post-quantum key, the verification code is the same on both sides, the approver's check
// refuses a swapped or dropped key, and a wrap opens only for its own secret and request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "venlox/api/codec.hpp"
#include "venlox/engine/enrollment/enrollment_crypto.hpp"

namespace venlox::engine::enrollment {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// Thirty-two different bytes, 0xA0 to 0xBF, so a shifted or reordered seed cannot compare equal as
// a constant fill would.
const Bytes kEnrollmentSeed = [] {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
  return seed;
}();

RequesterKeys fresh_keys() { return generate_requester_keys().value(); }

// Takes any result type and gives "ok" or the error's text, so tables can hold successes and
// refusals in one column.
std::string failure(const auto& result) { return result ? std::string("ok") : result.error().text(); }

// Obtains the peer keys through the approver's own check, so whether the KEM key is kept depends
// on the request id passed in: a full id keeps it, a bare 26-character one drops it.
PeerKeys peer_of(const RequesterKeys& keys, std::string_view request_id) {
  return check_pq_commitment(request_id, keys.x25519_pub, ByteView(keys.encaps_key)).value();
}

// The 96-byte secret is all that has to be kept, since both public keys can be computed from it
// again. Its first 32 bytes are the X25519 part, and 1184 bytes is the size of an ML-KEM-768
// encapsulation key.
TEST(enrollment_crypto_test, KeysFromOneSecretAreDeterministicAndOnlyFrom96Bytes) {
  const RequesterKeys keys = fresh_keys();
  ASSERT_EQ(keys.secret.size(), 96u);
  EXPECT_EQ(keys.encaps_key.size(), 1184u);
  const RequesterKeys again = requester_keys_from_secret(keys.secret.view()).value();
  EXPECT_EQ(again.x25519_pub, keys.x25519_pub);
  EXPECT_EQ(again.encaps_key, keys.encaps_key);
  // One byte to either side of 96, and 32, a length that unwrapping accepts for the classical form
  // but that cannot yield both keys.
  for (std::size_t size : {95u, 97u, 32u}) {
    EXPECT_EQ(failure(requester_keys_from_secret(Bytes(size, 1))),
              "seed handover requester key: bad key or ciphertext length")
        << size;
  }
}

// An id is 26 time-ordered characters, the five of "-PQ1-" and a 24-character commitment, 55 in
// all.
TEST(enrollment_crypto_test, RequestIdIsTimeOrderedAndCarriesTheCommitment) {
  const RequesterKeys keys = fresh_keys();
  const std::string id = new_enrollment_request_id(keys).value();
  ASSERT_EQ(id.size(), kRequestIdLength);
  EXPECT_EQ(id.substr(26, 5), "-PQ1-");
  EXPECT_TRUE(std::all_of(id.begin(), id.begin() + 26, [](char c) { return kCrockfordAlphabet.find(c) != std::string::npos; }));
  const auto parsed = parse_pq_request_id(id).value();
  ASSERT_TRUE(parsed.has_value());
  // The commitment covers the X25519 key as well as the ML-KEM key, so replacing either one
  // changes it.
  EXPECT_EQ(*parsed, pq_commitment(keys.x25519_pub, keys.encaps_key));
  const std::string later = new_enrollment_request_id(keys).value();
  // Two ids made back to back may fall in the same millisecond and must still sort strictly in the
  // order they were made. The tails match because the keys do.
  EXPECT_LT(id.substr(0, 26), later.substr(0, 26));
  EXPECT_EQ(id.substr(26), later.substr(26));
}

// Changes one input at a time against the same base code. Both devices must therefore feed in
// identical values, or their codes will differ.
TEST(enrollment_crypto_test, VerificationCodeIsDeterministicAndMovesWithEveryInput) {
  const Bytes key(32, 7);
  const std::string code = derive_enrollment_sas(key, "req", "user", "2026-12-15T12:00:00+00:00");
  ASSERT_EQ(code.size(), kSasLength);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return kCrockfordAlphabet.find(c) != std::string::npos; }));
  EXPECT_EQ(derive_enrollment_sas(key, "req", "user", "2026-12-15T12:00:00+00:00"), code);
  Bytes other_key = key;
  other_key[31] ^= 1;
  EXPECT_NE(derive_enrollment_sas(other_key, "req", "user", "2026-12-15T12:00:00+00:00"), code);
  EXPECT_NE(derive_enrollment_sas(key, "reqx", "user", "2026-12-15T12:00:00+00:00"), code);
  EXPECT_NE(derive_enrollment_sas(key, "req", "usex", "2026-12-15T12:00:00+00:00"), code);
  // The time counts as text: adding ".001" gives another code, so both sides must use the string
  // exactly as it was written.
  EXPECT_NE(derive_enrollment_sas(key, "req", "user", "2026-12-15T12:00:00.001+00:00"), code);
  // The length prefixes keep the three texts apart.
  EXPECT_NE(derive_enrollment_sas(key, "re", "quser", "2026-12-15T12:00:00+00:00"), code);
}

// Both arrays join to "abc", split as "ab" + "c" and as "a" + "bc". Without framing they would
// give the same tag, and bytes could move from one field to its neighbour unnoticed.
TEST(enrollment_crypto_test, LinkTagFramesEachPart) {
  const Bytes key(32, 9);
  const Bytes a{'a', 'b'}, b{'c'}, empty;
  const std::array<ByteView, 4> split{ByteView(a), ByteView(b), ByteView(empty), ByteView(empty)};
  const Bytes ab{'a'}, bc{'b', 'c'};
  const std::array<ByteView, 4> moved{ByteView(ab), ByteView(bc), ByteView(empty), ByteView(empty)};
  const Bytes tag = compute_link_tag(key, split);
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(compute_link_tag(key, split), tag);
  EXPECT_NE(compute_link_tag(key, moved), tag);
}

// An id that carries the marker in the wrong place or with a bad commitment must be refused, not
// taken for a classical one, since that would quietly drop the post-quantum part. Only an id
// without the marker is classical.
TEST(enrollment_crypto_test, CommitmentCheckRefusesMalformedIdsAndSwappedKeys) {
  const RequesterKeys keys = fresh_keys();
  const std::string id = new_enrollment_request_id(keys).value();
  // Characters 0 to 25 are the time-ordered part, 26 to 30 the marker, and the commitment starts
  // at 31.
  const std::string ulid = id.substr(0, 26), tail = id.substr(31);
  // A letter of the id in lower case (an all-digit commitment gets one of its digits swapped
  // for a lower-case letter, which is as far outside the alphabet).
  std::string lower = id;
  const auto letter = lower.find_first_of("ABCDEFGHJKMNPQRSTVWXYZ", 31);
  lower[letter == std::string::npos ? 40 : letter] =
      letter == std::string::npos ? 'a' : static_cast<char>(std::tolower(static_cast<unsigned char>(lower[letter])));
  Bytes short_key(keys.encaps_key.begin(), keys.encaps_key.end() - 1);
  Bytes other_key = fresh_keys().encaps_key;
  // Only the start of the message. The loop appends the case's own id, so the whole text is
  // compared.
  const std::string malformed = "malformed post-quantum id ";
  const std::string none_served =
      "the request advertises a post-quantum key but none was served: the request was altered in transit";
  const std::string mismatch =
      "the served post-quantum key does not match the one the request advertises: the request was altered in transit";
  // The first two cases shift the marker by one, giving ids of 54 and 56 characters. The letters
  // I, L, O and U are outside the Crockford alphabet, and the L sits before the marker to show
  // that the time-ordered part is checked as well. The key cases use a valid id, so only the
  // served key decides.
  struct Case {
    std::string what, id;
    std::optional<Bytes> kem;
    std::string expected;
  } cases[] = {
      {"marker at 25", ulid.substr(1) + "-PQ1-" + tail, keys.encaps_key, malformed},
      {"marker at 27", ulid + "0-PQ1-" + tail, keys.encaps_key, malformed},
      {"lower case", lower, keys.encaps_key, malformed},
      {"letter I", ulid + "-PQ1-" + tail.substr(0, 23) + "I", keys.encaps_key, malformed},
      {"letter L", ulid.substr(0, 25) + "L" + "-PQ1-" + tail, keys.encaps_key, malformed},
      {"letter O", ulid + "-PQ1-O" + tail.substr(1), keys.encaps_key, malformed},
      {"letter U", ulid + "-PQ1-" + tail.substr(0, 23) + "U", keys.encaps_key, malformed},
      {"23 characters", ulid + "-PQ1-" + tail.substr(0, 23), keys.encaps_key, malformed},
      {"25 characters", ulid + "-PQ1-" + tail + "0", keys.encaps_key, malformed},
      {"no key served", id, std::nullopt, none_served},
      {"1183-byte key", id, short_key, mismatch},
      {"another key", id, other_key, mismatch},
      {"its own key", id, keys.encaps_key, "ok"},
  };
  for (const auto& c : cases) {
    // The optional view borrows from c.kem, which lives as long as the table.
    const auto checked = check_pq_commitment(c.id, keys.x25519_pub,
                                             c.kem ? std::optional<ByteView>(*c.kem) : std::nullopt);
    const std::string want = c.expected == malformed ? malformed + c.id : c.expected;
    EXPECT_EQ(failure(checked), want) << c.what;
  }
  // The id and KEM key are good here, so the refusal comes from the 31-byte X25519 key alone.
  EXPECT_EQ(failure(check_pq_commitment(id, Bytes(31, 1), ByteView(keys.encaps_key))),
            "x25519 public key has wrong length: 31");
  // Without a commitment a served key is dropped, and the wrap follows the id alone.
  const auto classical = check_pq_commitment(ulid, keys.x25519_pub, ByteView(keys.encaps_key)).value();
  EXPECT_FALSE(classical.encaps_key.has_value());
  EXPECT_EQ(wrap_account_key(classical, ulid, kEnrollmentSeed).value().size(), kWrappedV1Length);
}

// The id chooses the form: with a commitment the wrap is hybrid and starts with 0x02, without one
// it is the shorter X25519 form.
TEST(enrollment_crypto_test, BothWrapFormsRoundTrip) {
  const RequesterKeys keys = fresh_keys();
  const std::string id = new_enrollment_request_id(keys).value();
  const Bytes v2 = wrap_account_key(peer_of(keys, id), id, kEnrollmentSeed).value();
  ASSERT_EQ(v2.size(), kWrappedV2Length);
  EXPECT_EQ(v2[0], 0x02);
  const auto opened = unwrap_enrollment_account_key(v2, keys.secret.view(), id).value();
  EXPECT_TRUE(std::equal(opened.view().begin(), opened.view().end(), kEnrollmentSeed.begin(), kEnrollmentSeed.end()));

  const std::string ulid = id.substr(0, 26);
  const Bytes v1 = wrap_account_key(peer_of(keys, ulid), ulid, kEnrollmentSeed).value();
  ASSERT_EQ(v1.size(), kWrappedV1Length);
  // The classical form needs only the X25519 part, so the full 96-byte secret and its first 32
  // bytes both open it.
  for (ByteView secret : {keys.secret.view(), keys.secret.view().first(32)}) {
    const auto seed = unwrap_enrollment_account_key(v1, secret, ulid).value();
    EXPECT_TRUE(std::equal(seed.view().begin(), seed.view().end(), kEnrollmentSeed.begin(), kEnrollmentSeed.end()));
  }
}

// Apart from the altered item, each case uses a matching wrap, secret and id, so the expected text
// points to one check.
TEST(enrollment_crypto_test, UnwrapRefusesWhatIsNotItsOwn) {
  const RequesterKeys keys = fresh_keys();
  const std::string id = new_enrollment_request_id(keys).value();
  const std::string ulid = id.substr(0, 26);
  const Bytes v2 = wrap_account_key(peer_of(keys, id), id, kEnrollmentSeed).value();
  const Bytes v1 = wrap_account_key(peer_of(keys, ulid), ulid, kEnrollmentSeed).value();
  Bytes v2_version3 = v2;
  v2_version3[0] = 0x03;
  Bytes v1_long = v1;
  // The 92-byte form has no version byte and is known by its length, so one extra byte makes it an
  // unknown format.
  v1_long.push_back(0);
  Bytes secret33(keys.secret.view().begin(), keys.secret.view().begin() + 33);
  const Bytes secret(keys.secret.view().begin(), keys.secret.view().end());
  const Bytes secret32(secret.begin(), secret.begin() + 32);
  const std::string other_id = new_enrollment_request_id(fresh_keys()).value();
  struct Case {
    std::string what;
    Bytes wrapped, secret;
    std::string id, expected_prefix;
  } cases[] = {
      {"1181 bytes starting 0x03", v2_version3, secret, id, "wrapped account key has an unknown format (1181 bytes)"},
      {"93 bytes", v1_long, secret, ulid, "wrapped account key has an unknown format (93 bytes)"},
      {"33-byte secret", v1, secret33, ulid, "requester secret has wrong length: 33"},
      {"v2 for a classical secret", v2, secret32, id,
       "a post-quantum wrap arrived for a request that published no post-quantum key"},
      {"other request id", v2, secret, other_id, "seed handover decrypt: "},
  };
  for (const auto& c : cases) {
    const std::string got = failure(unwrap_enrollment_account_key(c.wrapped, c.secret, c.id));
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.what << ": " << got;
  }
}

// Flips one bit in each region of both forms. No region may be ignored when opening, or a wrap
// altered there would still yield a key.
TEST(enrollment_crypto_test, EveryFlippedBitOfAWrapFailsToOpen) {
  const RequesterKeys keys = fresh_keys();
  const std::string id = new_enrollment_request_id(keys).value();
  const std::string ulid = id.substr(0, 26);
  const Bytes v2 = wrap_account_key(peer_of(keys, id), id, kEnrollmentSeed).value();
  const Bytes v1 = wrap_account_key(peer_of(keys, ulid), ulid, kEnrollmentSeed).value();
  // Ephemeral key, ML-KEM ciphertext, nonce and sealed seed of each form.
  for (std::size_t at : {1u, 40u, 1125u, 1150u}) {
    Bytes flipped = v2;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(unwrap_enrollment_account_key(flipped, keys.secret.view(), id)) << "v2 byte " << at;
  }
  // Without a version byte or ciphertext the ephemeral key starts at 0; 35 falls in the nonce, and
  // 60 and 91, the last byte, in the sealed seed.
  for (std::size_t at : {0u, 35u, 60u, 91u}) {
    Bytes flipped = v1;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(unwrap_enrollment_account_key(flipped, keys.secret.view(), ulid)) << "v1 byte " << at;
  }
}

// With a low-order point X25519 gives the same shared secret whatever the private key is, so the
// exchange must be refused, not used. The approver checks the requester's key, and the requester
// checks the key inside the wrap.
TEST(enrollment_crypto_test, LowOrderKeysAreRefusedOnBothSides) {
  const Bytes zero_point(32, 0);
  PeerKeys low_order;
  EXPECT_EQ(failure(wrap_account_key(low_order, "01ARZ3NDEKTSV4RRFFQ69G5FAV", kEnrollmentSeed)),
            "enrollment key exchange is non-contributory: the request's published ephemeral key is a low-order point, "
            "so the shared secret is computable by anyone who saw the public keys");
  const RequesterKeys keys = fresh_keys();
  // The length alone selects the classical form. Its leading key bytes are refused before any
  // decryption, so the id "x" plays no part.
  Bytes wrapped(kWrappedV1Length, 0);
  EXPECT_EQ(failure(unwrap_enrollment_account_key(wrapped, keys.secret.view(), "x")),
            "enrollment key exchange is non-contributory: the approver_pub in the wrapped blob is a low-order point, "
            "so the shared secret is computable by anyone who saw the public keys");
  // The hybrid exchange makes the same refusal itself. The ciphertext has the proper 1088 bytes,
  // so its length is not what fails.
  EXPECT_EQ(crypto::hybrid_decapsulate(keys.secret.view(), zero_point, Bytes(1088, 1)).error(),
            crypto::TransferCryptoError::NonContributory);
}

}  // namespace
}  // namespace venlox::engine::enrollment
