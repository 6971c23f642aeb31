#pragma once
// Minisign signatures over Ed25519: the public key of a key file, a signature file with its
// trusted comment, and the check of a package against both. Packages are signed prehashed
// ("ED": the signature covers the BLAKE2b-512 of the bytes, the signing tool's default) or,
// by older tools, over the bytes themselves ("Ed"). The trusted comment is covered by a second
// signature over the first one and the comment, so the version it names cannot be altered.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace venlox::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm : std::uint8_t { Prehashed, Legacy };

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as the signing tool prints it: 16 upper-case hex digits, most significant first.
std::string key_id_text(const KeyId& id);

// A key file's text ("untrusted comment: …" then the key's base64 line), or the base64 of
// the whole file as a deployment carries it.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// A signature file's text (four lines), or the base64 of the whole file as release
// documents carry it.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// The package bytes under the key: key ids equal, the signature over the bytes (or their
// prehash), and the global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::span<const std::uint8_t> package);

// The value of the first "version:<v>" token of a trusted comment; empty when none.
std::string signed_version(std::string_view trusted_comment);

// A version with every leading "v" removed ("vv1.2" and "1.2" name the same release).
std::string_view without_leading_v(std::string_view version);

// Everything the updater requires of a package before it is used: parsed key and signature,
// a verifying signature, and, when `required_version` is given, a trusted comment that names
// exactly that version (leading "v"s aside on both sides).
std::expected<void, std::string> verify_package(std::string_view public_key_text, std::string_view signature_text,
                                                std::span<const std::uint8_t> package,
                                                const std::string* required_version);

}  // namespace venlox::updater
