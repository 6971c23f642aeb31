/*
 * Signs and checks the HS256 room tokens (JWTs) and keeps the key for them in a file of the state
 * directory. livekit_secret comes first, since signing and verifying both need its key. A grant is
 * turned into claims, the claims into JSON through the field tables, and the JSON into three
 * base64url parts joined by dots. Verifying goes the other way and reads the claims through the
 * same tables, but only after the signature matches. Failures come back as error texts.
 */
#include "venlox/testbed/livekit_token.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace {

// Fractions of a second are dropped, as token times are whole seconds.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::string b64(std::string_view text) { return api::base64url_encode_unpadded(crypto::as_bytes(text)); }

// The tag covers the encoded header and claims with the dot between them, not the JSON behind
// them.
std::string signature_of(crypto::ByteView secret, std::string_view signing_input) {
  const auto tag = crypto::hmac(crypto::HashAlg::Sha256, secret, crypto::as_bytes(signing_input));
  return api::base64url_encode_unpadded(tag);
}

// Only the texts among a token's attributes; anything else there is passed over.
void read_text_attributes(const api::ValueReader& value, std::map<std::string, std::string>& out) {
  // Attributes that are not an object leave the map as it was, and the token is not refused for
  // them.
  const auto attributes = value.value().to_ordered_json();
  if (!attributes.is_object()) return;
  for (const auto& [key, text] : attributes.items()) {
    // For example {"a": "x", "n": 5} yields only "a".
    if (text.is_string()) out[key] = text.get<std::string>();
  }
}
api::ordered_json write_text_attributes(const std::map<std::string, std::string>& attributes) {
  return api::ordered_json(attributes);
}

// The table serves writing and reading alike. A JSON name changed here changes both, and tokens
// signed under the old name no longer carry that grant to the reader.
constexpr api::WireField<RoomVideoGrant> kVideoGrantFields[] = {
    api::field_left_out_when_default<&RoomVideoGrant::room>("room"),
    api::field_left_out_when_default<&RoomVideoGrant::room_join>("roomJoin"),
    api::field_left_out_when_default<&RoomVideoGrant::can_publish_data>("canPublishData"),
    api::field_left_out_when_default<&RoomVideoGrant::can_subscribe>("canSubscribe"),
    api::field_left_out_when_default<&RoomVideoGrant::can_update_own_metadata>("canUpdateOwnMetadata"),
    api::field_left_out_when_default<&RoomVideoGrant::can_publish>("canPublish"),
    api::field_left_out_when_default<&RoomVideoGrant::room_admin>("roomAdmin"),
    api::field_left_out_when_default<&RoomVideoGrant::room_list>("roomList"),
};
constexpr api::WireRecord<RoomVideoGrant> kVideoGrant{"struct VideoGrant", kVideoGrantFields};

// "exp" is the one entry given neither a default for its absence nor leave to be left out, so a
// token has to state its end.
constexpr api::WireField<RoomTokenClaims> kClaimsFields[] = {
    api::field<&RoomTokenClaims::iss>("iss", api::Absent::or_default),
    api::field<&RoomTokenClaims::sub>("sub", api::Absent::or_default),
    api::field_left_out_when_default<&RoomTokenClaims::name>("name"),
    api::field<&RoomTokenClaims::nbf>("nbf", api::Absent::or_default),
    api::field<&RoomTokenClaims::exp>("exp"),
    api::field_left_out_when_default<&RoomTokenClaims::kind>("kind"),
    api::field_left_out_when_default<&RoomTokenClaims::metadata>("metadata"),
    api::field_with_left_out_when_default<&RoomTokenClaims::attributes, &read_text_attributes,
                                          &write_text_attributes>("attributes"),
    api::field<&RoomTokenClaims::video>("video", api::Absent::or_default),
};
constexpr api::WireRecord<RoomTokenClaims> kClaims{"struct ClaimGrants", kClaimsFields};

// A file that cannot be opened gives an empty text, which ends in the same error as a bad key.
// Line ends are stripped because livekit_secret writes one after the hex.
std::expected<crypto::Bytes, std::string> read_secret(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string hex = text.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto decoded = api::hex_decode(hex);
  // 32 bytes are 64 hex digits. That is a minimum: a longer key passes.
  if (!decoded || decoded->size() < 32) return std::unexpected(fmt::format("{}: not a 32-byte hex key", file.string()));
  return crypto::Bytes(decoded->begin(), decoded->end());
}

}  // namespace

// Returns the key already in the directory, or makes one and stores it. Callers sharing a state
// directory get the same key, so each can verify what the other signed.
std::expected<crypto::Bytes, std::string> livekit_secret(const std::filesystem::path& state_dir) {
  const auto file = state_dir / kLivekitKeyFile;
  std::error_code error;
  // The error_code form does not throw. If the check itself fails, the code goes on to make a key,
  // and a lasting fault shows when the file is written or linked.
  if (std::filesystem::exists(file, error)) return read_secret(file);
  auto fresh = crypto::random_bytes(32);
  if (!fresh) return std::unexpected(std::string("no random bytes for the room key"));
  // Created owner-only under a name of its own, then linked into place only if no key is
  // there yet: the testbed and its room server may both make one at the same moment, and
  // they must end up sharing the one that won.
  const auto tag = crypto::random_bytes(6);
  // The draft lies in the same directory because a hard link cannot cross file systems.
  const auto draft = state_dir / fmt::format("{}.new-{}", kLivekitKeyFile, tag ? api::hex_encode(*tag) : std::string("0"));
  if (auto written = write_file_atomically(draft, api::hex_encode(*fresh) + "\n"); !written) {
    return std::unexpected(written.error());
  }
  // Making a hard link fails when the name is taken, where a rename would replace the other
  // process's key. The draft is complete by now, so no reader finds half a key.
  std::filesystem::create_hard_link(draft, file, error);
  // Kept apart from the link's own error, which is still to be tested after the draft is removed.
  std::error_code ignored;
  std::filesystem::remove(draft, ignored);
  if (error) {
    // The other process was first: its key is returned and the fresh one is dropped.
    if (std::filesystem::exists(file, ignored)) return read_secret(file);
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), error.message()));
  }
  return std::move(*fresh);
}

// The argument carries only a type, which selects the table for that type.
const api::WireRecord<RoomVideoGrant>& wire_record(std::type_identity<RoomVideoGrant>) { return kVideoGrant; }
const api::WireRecord<RoomTokenClaims>& wire_record(std::type_identity<RoomTokenClaims>) { return kClaims; }

std::string livekit_access_token(crypto::ByteView secret, const RoomGrant& grant) {
  // The token starts ten seconds early, which allows for a verifier whose clock is a little
  // behind. Issued at 1000 with a lifetime of 600 seconds, it has nbf 990 and exp 1600.
  return livekit_signed_token(secret, RoomTokenClaims{.iss = std::string(kLivekitIssuer),
                                                      .sub = grant.identity,
                                                      .name = grant.name,
                                                      .nbf = unix_seconds(grant.issued_at) - 10,
                                                      .exp = unix_seconds(grant.issued_at + grant.lifetime),
                                                      .kind = grant.kind,
                                                      .video = {.room = grant.room,
                                                                .room_join = true,
                                                                .can_publish_data = true,
                                                                .can_subscribe = true,
                                                                .can_update_own_metadata = true,
                                                                .can_publish = grant.kind == "voice"}});
}

std::string livekit_signed_token(crypto::ByteView secret, const RoomTokenClaims& claims) {
  return livekit_signed_claims(secret, api::to_wire_json(claims));
}

// Signs whatever JSON it is given without checking it, so it can also make tokens that
// verify_livekit_token refuses, such as one without "exp".
std::string livekit_signed_claims(crypto::ByteView secret, const nlohmann::ordered_json& claims) {
  const nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // Compact JSON without spaces or line breaks. Bytes that are not valid UTF-8, in a name for
  // instance, are replaced; the default handler would throw.
  std::string signing_input = b64(header.dump()) + "." + b64(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return signing_input + "." + signature_of(secret, signing_input);
}

std::expected<RoomTokenClaims, std::string> verify_livekit_token(crypto::ByteView secret, std::string_view token,
                                                                 std::chrono::system_clock::time_point now) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. "a.b" has no second dot and "a.b.c.d" has a third, so both are
  // malformed; with no dot at all, second is npos as well.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("malformed token"));
  }
  // The text is checked as received. Encoding the parsed JSON again could give other bytes and so
  // another tag.
  const auto signing_input = token.substr(0, second);
  const auto tag = api::base64url_decode_unpadded(token.substr(second + 1));
  if (!tag) return std::unexpected(std::string("malformed token"));
  // Done before the header and claims are decoded, so JSON is parsed only from a token signed with
  // this key.
  if (!crypto::hmac_verify(crypto::HashAlg::Sha256, secret, crypto::as_bytes(signing_input), *tag)) {
    return std::unexpected(std::string("bad signature"));
  }
  const auto header_bytes = api::base64url_decode_unpadded(token.substr(0, first));
  // In "aa.bbb.cc" the dots are at 2 and 6, so this takes 6 - 2 - 1 = 3 characters from position
  // 3: "bbb".
  const auto claim_bytes = api::base64url_decode_unpadded(token.substr(first + 1, second - first - 1));
  if (!header_bytes || !claim_bytes) return std::unexpected(std::string("malformed token"));
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
  // below.
  const auto header = nlohmann::json::parse(header_bytes->begin(), header_bytes->end(), nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256") return std::unexpected(std::string("malformed token"));
  auto claims = api::read_wire_text<RoomTokenClaims>(std::string_view(
      reinterpret_cast<const char*>(claim_bytes->data()), claim_bytes->size()));
  if (!claims) return std::unexpected(std::string("malformed token"));
  // The end is exclusive and the start inclusive, with no leeway: nbf 990 and exp 1600 are
  // accepted from 990 to 1599.
  if (unix_seconds(now) >= claims->exp) return std::unexpected(std::string("token expired"));
  if (unix_seconds(now) < claims->nbf) return std::unexpected(std::string("token not yet valid"));
  return std::move(*claims);
}

// Returns "d-" and 16 hex digits, 18 characters. An empty text means that no random bytes were
// had, so callers must test for it before using the identity.
std::string opaque_participant_identity() {
  auto bytes = crypto::random_bytes(8);
  // The operating system's generator does not fail in practice; a zero identity would still
  // be unique enough for one test run only, so fail loudly instead of quietly reusing it.
  if (!bytes) return {};
  return "d-" + api::hex_encode(*bytes);
}

}  // namespace venlox::testbed
