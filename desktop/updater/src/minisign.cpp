/*
 * Reads minisign public keys and detached signatures, and checks a downloaded package against them
 * with libsodium. Both kinds of text take the same path: the file's text is recovered, split into
 * lines, and the base64 lines are decoded to an exact size before fixed offsets are copied out.
 * verify_package ties the steps together: parse the key, parse the signature, verify the package
 * and the trusted comment, and then, on request, compare the version named in that comment. The
 * comment is evidence only once its own signature has verified, so that order must stay. Failures
 * come back as readable text in std::expected.
 */
#include "venlox/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"

namespace venlox::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Two algorithm letters, an 8-byte key id and the 32-byte Ed25519 key: 42 bytes once decoded.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// The same 10-byte prefix as a key, then the 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// Blanks at the front stay. The trusted comment passes through here too, so its signature is
// checked over the text without trailing blanks.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The views point into the caller's text, which must outlive them. Blank lines between others are
// kept, because the parsers address lines by index; those at the end are dropped so that they
// don't count towards the required number. "a\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// GCC 12 loses track of the short-string buffer when it inlines the string building here, and
// reports copies out of its bounds, overlapping or too long: false reports of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// The file's own text: as given when it starts like a minisign file, else decoded base64.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
  // Blank space before the first comment is tolerated in the plain form. The decoded form gets no
  // such trimming and must begin with the comment at its first byte.
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  // Base64 may be wrapped over several lines, so line ends and blanks are taken out before
  // decoding.
  std::string compact;
  for (char c : trimmed)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  auto decoded = api::base64_decode(compact);
  if (!decoded) return std::unexpected(fmt::format("the {} is neither a minisign file nor base64 of one", what));
  std::string out(decoded->begin(), decoded->end());
  if (!out.starts_with(kUntrusted))
    return std::unexpected(fmt::format("the {} does not start with an untrusted comment", what));
  return out;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t size,
                                                                 std::string_view what) {
  auto bytes = api::base64_decode(line);
  if (!bytes) return std::unexpected(fmt::format("the {} is not valid base64", what));
  // The parsers copy from fixed offsets without further bounds checks and rely on this exact size.
  if (bytes->size() != size)
    return std::unexpected(fmt::format("the {} holds {} bytes, not {}", what, bytes->size(), size));
  return std::move(*bytes);
}

// sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
// failure, so calling this before each verification is fine.
bool ready() { return sodium_init() >= 0; }

}  // namespace

std::string key_id_text(const KeyId& id) {
  // Stored little-endian; the tool prints it as one 64-bit hex number without leading zeros,
  // and a user compares our text with the tool's comment.
  std::uint64_t value = 0;
  // Walks from the last byte, the most significant, to the first. An id of 01 02 followed by six
  // zero bytes stays 0 until 02 makes it 0x2, then 01 makes it 0x201, printed as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  auto file = file_text(text, "public key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return std::unexpected(std::string("the public key has no key line"));
  auto bytes = decode_line(lines[1], kKeyBytes, "public key");
  if (!bytes) return std::unexpected(bytes.error());
  // A minisign key carries "Ed" whichever way packages are signed. The choice between hashed and
  // plain signing is read from the signature instead.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto file = file_text(text, "signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  // Four lines are needed: untrusted comment, signature, trusted comment, and the signature over
  // that comment.
  if (lines.size() < 4) return std::unexpected(std::string("the signature is incomplete"));
  auto bytes = decode_line(lines[1], kSignatureBytes, "signature");
  if (!bytes) return std::unexpected(bytes.error());
  MinisignSignature out;
  // The case of the second letter decides what was signed: "ED" means a hash of the package, "Ed"
  // the package itself. Verifying the wrong one of the two would reject a good package.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    out.algorithm = SignatureAlgorithm::Prehashed;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    out.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return std::unexpected(std::string("the signature's algorithm is not one minisign uses"));
  }
  std::copy_n(bytes->begin() + 2, 8, out.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, out.signature.begin());
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the signature has no trusted comment"));
  // An owned copy, because the lines are views into the local file text, which is gone after the
  // return.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64, "trusted comment's signature");
  if (!global) return std::unexpected(global.error());
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

// Succeeds only if both signatures hold: the one over the package and the one over the trusted
// comment. Both are checked with the same key.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::span<const std::uint8_t> package) {
  if (!ready()) return std::unexpected(std::string("the signature library could not start"));
  // Comparing ids serves a clearer message when another key was used. A matching id proves nothing
  // by itself; the checks below decide.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("the package was signed with key {}, not with the update key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  int verified = -1;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    // Prehashed signatures cover the unkeyed 64-byte BLAKE2b digest. The digest's length has to be
    // the maximum, since a shorter BLAKE2b output is a different hash and not a prefix of this
    // one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), package.data(), package.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("the package's signature does not verify"));
  // The second signature covers the 64 signature bytes followed by the comment's text, so a
  // 20-byte comment makes an 84-byte message. This binds the comment to this one signature: a
  // comment taken from another signature file fails here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  return {};
}

// Splits the comment at spaces and tabs and takes the first token that starts with "version:", so
// "timestamp:1 version:1.2.3" gives "1.2.3". The result is empty both when there is no such token
// and when nothing follows the colon.
std::string signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    while (at < trusted_comment.size() && (trusted_comment[at] == ' ' || trusted_comment[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < trusted_comment.size() && trusted_comment[end] != ' ' && trusted_comment[end] != '\t') ++end;
    const std::string_view token = trusted_comment.substr(at, end - at);
    if (token.starts_with(kToken)) return std::string(token.substr(kToken.size()));
    at = end;
  }
  return {};
}

// Removes every leading v, so "vv1.2" becomes "1.2". The result is a view into the argument.
std::string_view without_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

// A null required_version skips the version comparison; both signatures are still checked.
std::expected<void, std::string> verify_package(std::string_view public_key_text, std::string_view signature_text,
                                                std::span<const std::uint8_t> package,
                                                const std::string* required_version) {
  auto key = parse_public_key(public_key_text);
  if (!key) return std::unexpected("the update key is unusable: " + key.error());
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify_signature(*key, *signature, package); !verified) return verified;
  if (required_version == nullptr) return {};
  // Read after verify_signature has succeeded, because until then the comment could say anything.
  const std::string named = signed_version(signature->trusted_comment);
  if (named.empty()) return std::unexpected(std::string("the signature names no version"));
  // The texts are compared, not parsed versions: "v1.2.0" matches "1.2.0", but "1.2" does not.
  if (without_leading_v(named) != without_leading_v(*required_version)) {
    return std::unexpected(
        fmt::format("the signature is for version {}, not for the announced version {}", named, *required_version));
  }
  return {};
}

}  // namespace venlox::updater
