/*
 * Checks the text of three error types, each built from a kind: display() gives a readable
 * sentence and debug() a structured form with the kind's name and values. Each type has a table
 * that pairs kinds with both strings, and its test builds the error and compares the two exactly,
 * so a change of wording shows up here. Two further tests cover the numbering of the reject
 * reasons and a link error carried inside a core error.
 */
#include "venlox/relay/errors.hpp"

#include <gtest/gtest.h>

namespace venlox::relay {
namespace {

struct LinkCase {
  RelayLinkError::Kind kind;
  std::string display;
  std::string debug;
};

TEST(RelayLinkErrorTest, TextsAndDebugForms) {
  const std::vector<LinkCase> cases = {
      {RelayLinkError::BadVersion{5}, "unsupported protocol version: 5", "BadVersion(5)"},
      {RelayLinkError::BadMessageType{255}, "unexpected message type: 255", "BadMessageType(255)"},
      {RelayLinkError::Malformed{""}, "malformed frame: ", "Malformed(\"\")"},
      {RelayLinkError::Malformed{"length \"9\" > 8"}, "malformed frame: length \"9\" > 8",
       "Malformed(\"length \\\"9\\\" > 8\")"},
      {RelayLinkError::Malformed{"a\\b\n\x01"}, "malformed frame: a\\b\n\x01", "Malformed(\"a\\\\b\\n\\u{1}\")"},
      {RelayLinkError::Rejected{RejectReason::AnchorRequired}, "relay rejected the connection: AnchorRequired",
       "Rejected(AnchorRequired)"},
      {RelayLinkError::Rejected{RejectReason::NotAllowed}, "relay rejected the connection: NotAllowed",
       "Rejected(NotAllowed)"},
      {RelayLinkError::Io{std::make_error_code(std::errc::connection_reset)}, "io: Connection reset by peer",
       "Io(\"Connection reset by peer\")"},
  };
  for (const auto& c : cases) {
    const RelayLinkError error(c.kind);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.debug(), c.debug);
  }
}

TEST(RelayLinkErrorTest, RejectReasonsInOrder) {
  // The position is the enumerator's value: index 4 must give RateLimited and index 6
  // AnchorRequired. Inserting or reordering a reason shifts the names and fails the test; one
  // added after Internal is covered only once it is listed here too.
  const std::vector<std::string_view> names = {"NotAllowed",  "Unauthorized", "DialFailed",     "BadRequest",
                                               "RateLimited", "ExtendFailed", "AnchorRequired", "Internal"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(reject_reason_name(static_cast<RejectReason>(i)), names[i]);
}

TEST(RelayLinkErrorTest, TravelsInsideCoreErrorAndIsRecognisedByType) {
  const auto error = core::CoreError::boxed<RelayLinkError>(RelayLinkError::Rejected{RejectReason::RateLimited});
  EXPECT_EQ(core::core_error_to_string(error), "relay rejected the connection: RateLimited");
  const auto* link = error.downcast<RelayLinkError>();
  // The pointer is read below, so a null has to stop the test here. The variant check that follows
  // does the same for std::get, which throws when another alternative is held.
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(std::holds_alternative<RelayLinkError::Rejected>(link->kind()));
  EXPECT_EQ(std::get<RelayLinkError::Rejected>(link->kind()).reason, RejectReason::RateLimited);
  // Asking for a different error type gives null, so a caller can try one type after another.
  EXPECT_EQ(error.downcast<RevocationError>(), nullptr);
}

struct RevocationCase {
  RevocationError::Kind kind;
  std::string display;
  std::string debug;
};

TEST(RevocationErrorTest, TextsAndDebugForms) {
  // The debug form follows the shape of the kind: a bare name without values, parentheses around a
  // single value, braces with field names for two. The numbers are printed as given, without
  // checking that they make sense: the Expired row reads now -5 >= expires_at 100.
  const std::vector<RevocationCase> cases = {
      {RevocationError::MalformedEnvelope{}, "malformed revocation envelope JSON", "MalformedEnvelope"},
      {RevocationError::MalformedPayload{}, "malformed revocation payload JSON", "MalformedPayload"},
      {RevocationError::BadBase64{"sig_b64"}, "bad base64 in sig_b64", "BadBase64(\"sig_b64\")"},
      {RevocationError::BadPinnedKey{}, "pinned directory key is not a 32-byte Ed25519 public key", "BadPinnedKey"},
      {RevocationError::BadSignatureLen{}, "signature is not 64 bytes", "BadSignatureLen"},
      {RevocationError::BadSignature{}, "bad signature", "BadSignature"},
      {RevocationError::UnsupportedVersion{3}, "unsupported revocation version 3", "UnsupportedVersion(3)"},
      {RevocationError::WrongType{"venlox-relay-directory"},
       "wrong artifact type \"venlox-relay-directory\" (expected \"venlox-relay-revocations\")",
       "WrongType(\"venlox-relay-directory\")"},
      {RevocationError::Expired{-5, 100}, "revocation list expired (now -5 >= expires_at 100)",
       "Expired { now: -5, expires_at: 100 }"},
      {RevocationError::RolledBack{6, 7}, "revocation list rolled back (seq 6 < required 7)",
       "RolledBack { seq: 6, floor: 7 }"},
      {RevocationError::Unenforceable{"cert_sha256_b64 is not base64"},
       "revocation entry is not enforceable by this build: cert_sha256_b64 is not base64",
       "Unenforceable(\"cert_sha256_b64 is not base64\")"},
      {RevocationError::NotConfigured{}, "no pinned directory key configured \u2014 revocation cannot be evaluated",
       "NotConfigured"},
  };
  for (const auto& c : cases) {
    const RevocationError error(c.kind);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.debug(), c.debug);
  }
  // The dash is one character but three bytes in UTF-8, so 67 characters come to 69 bytes. The
  // comparison above would also pass if both texts shared another encoding; this size pins UTF-8.
  EXPECT_EQ(RevocationError(RevocationError::NotConfigured{}).display().size(), 69u);
}

struct DirectoryCase {
  DirectoryError::Kind kind;
  std::string display;
  std::string debug;
};

TEST(DirectoryErrorTest, TextsAndDebugForms) {
  // WrongType quotes and escapes its value in display() as well, unlike the raw text of a
  // malformed frame. RolledBack names issued_at and held here, where the revocation error names
  // seq and floor. The negative times and the -4 need signed fields.
  const std::vector<DirectoryCase> cases = {
      {DirectoryError::MalformedEnvelope{}, "malformed directory envelope JSON", "MalformedEnvelope"},
      {DirectoryError::MalformedPayload{}, "malformed directory payload JSON", "MalformedPayload"},
      {DirectoryError::BadBase64{"payload_b64"}, "bad base64 in payload_b64", "BadBase64(\"payload_b64\")"},
      {DirectoryError::BadPinnedKey{}, "pinned directory key is not a 32-byte Ed25519 public key", "BadPinnedKey"},
      {DirectoryError::BadSignatureLen{}, "signature is not 64 bytes", "BadSignatureLen"},
      {DirectoryError::BadSignature{}, "bad signature", "BadSignature"},
      {DirectoryError::UnsupportedVersion{2}, "unsupported directory version 2", "UnsupportedVersion(2)"},
      {DirectoryError::WrongType{"a\"b"}, "wrong artifact type \"a\\\"b\" (expected \"venlox-relay-directory\" or none)",
       "WrongType(\"a\\\"b\")"},
      {DirectoryError::Expired{10, -1}, "directory expired (now 10 >= expires_at -1)",
       "Expired { now: 10, expires_at: -1 }"},
      {DirectoryError::NoRelays{}, "directory lists no relays", "NoRelays"},
      {DirectoryError::RolledBack{-4, 9}, "directory rolled back (issued_at -4 < held 9)",
       "RolledBack { issued_at: -4, held: 9 }"},
      {DirectoryError::NotConfigured{},
       "no pinned directory key configured \u2014 the directory cannot be evaluated", "NotConfigured"},
  };
  for (const auto& c : cases) {
    const DirectoryError error(c.kind);
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.debug(), c.debug);
  }
  // The same sum with a longer ending: 70 characters, 72 bytes.
  EXPECT_EQ(DirectoryError(DirectoryError::NotConfigured{}).display().size(), 72u);
}

}  // namespace
}  // namespace venlox::relay
