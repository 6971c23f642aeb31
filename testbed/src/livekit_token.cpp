#include "venlox/testbed/livekit_token.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/startup.hpp"

namespace venlox::testbed {

namespace {

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::string b64(std::string_view text) { return api::base64url_encode_unpadded(crypto::as_bytes(text)); }

std::string signature_of(crypto::ByteView secret, std::string_view signing_input) {
  const auto tag = crypto::hmac(crypto::HashAlg::Sha256, secret, crypto::as_bytes(signing_input));
  return api::base64url_encode_unpadded(tag);
}

}  // namespace

namespace {

std::expected<crypto::Bytes, std::string> read_secret(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string hex = text.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto decoded = api::hex_decode(hex);
  if (!decoded || decoded->size() < 32) return std::unexpected(fmt::format("{}: not a 32-byte hex key", file.string()));
  return crypto::Bytes(decoded->begin(), decoded->end());
}

}  // namespace

std::expected<crypto::Bytes, std::string> livekit_secret(const std::filesystem::path& state_dir) {
  const auto file = state_dir / kLivekitKeyFile;
  std::error_code error;
  if (std::filesystem::exists(file, error)) return read_secret(file);
  auto fresh = crypto::random_bytes(32);
  if (!fresh) return std::unexpected(std::string("no random bytes for the room key"));
  // Created owner-only under a name of its own, then linked into place only if no key is
  // there yet: the testbed and its room server may both make one at the same moment, and
  // they must end up sharing the one that won.
  const auto tag = crypto::random_bytes(6);
  const auto draft = state_dir / fmt::format("{}.new-{}", kLivekitKeyFile, tag ? api::hex_encode(*tag) : std::string("0"));
  if (auto written = write_file_atomically(draft, api::hex_encode(*fresh) + "\n"); !written) {
    return std::unexpected(written.error());
  }
  std::filesystem::create_hard_link(draft, file, error);
  std::error_code ignored;
  std::filesystem::remove(draft, ignored);
  if (error) {
    if (std::filesystem::exists(file, ignored)) return read_secret(file);
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), error.message()));
  }
  return std::move(*fresh);
}

std::string livekit_access_token(crypto::ByteView secret, const RoomGrant& grant) {
  nlohmann::ordered_json video = {{"room", grant.room},
                                  {"roomJoin", true},
                                  {"canPublishData", true},
                                  {"canSubscribe", true},
                                  {"canUpdateOwnMetadata", true}};
  if (grant.kind == "voice") video["canPublish"] = true;
  return livekit_signed_claims(secret, {{"iss", kLivekitIssuer},
                                         {"sub", grant.identity},
                                         {"name", grant.name},
                                         {"nbf", unix_seconds(grant.issued_at) - 10},
                                         {"exp", unix_seconds(grant.issued_at + grant.lifetime)},
                                         {"kind", grant.kind},
                                         {"video", std::move(video)}});
}

std::string livekit_signed_claims(crypto::ByteView secret, const nlohmann::ordered_json& claims) {
  const nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string signing_input = b64(header.dump()) + "." + b64(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return signing_input + "." + signature_of(secret, signing_input);
}

std::expected<nlohmann::json, std::string> verify_livekit_token(crypto::ByteView secret, std::string_view token,
                                                                std::chrono::system_clock::time_point now) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("malformed token"));
  }
  const auto signing_input = token.substr(0, second);
  const auto tag = api::base64url_decode_unpadded(token.substr(second + 1));
  if (!tag) return std::unexpected(std::string("malformed token"));
  if (!crypto::hmac_verify(crypto::HashAlg::Sha256, secret, crypto::as_bytes(signing_input), *tag)) {
    return std::unexpected(std::string("bad signature"));
  }
  const auto header_bytes = api::base64url_decode_unpadded(token.substr(0, first));
  const auto claim_bytes = api::base64url_decode_unpadded(token.substr(first + 1, second - first - 1));
  if (!header_bytes || !claim_bytes) return std::unexpected(std::string("malformed token"));
  const auto header = nlohmann::json::parse(header_bytes->begin(), header_bytes->end(), nullptr, false);
  auto claims = nlohmann::json::parse(claim_bytes->begin(), claim_bytes->end(), nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256" || !claims.is_object()) {
    return std::unexpected(std::string("malformed token"));
  }
  const auto exp = claims.find("exp");
  const auto nbf = claims.find("nbf");
  if (exp == claims.end() || !exp->is_number_integer()) return std::unexpected(std::string("malformed token"));
  if (unix_seconds(now) >= exp->get<std::int64_t>()) return std::unexpected(std::string("token expired"));
  if (nbf != claims.end() && nbf->is_number_integer() && unix_seconds(now) < nbf->get<std::int64_t>()) {
    return std::unexpected(std::string("token not yet valid"));
  }
  return claims;
}

std::string opaque_participant_identity() {
  auto bytes = crypto::random_bytes(8);
  // The operating system's generator does not fail in practice; a zero identity would still
  // be unique enough for one test run only, so fail loudly instead of quietly reusing it.
  if (!bytes) return {};
  return "d-" + api::hex_encode(*bytes);
}

}  // namespace venlox::testbed
