/*
 * Turns a typed pairing code into a canonical form, hashes it into a lookup value, and derives the
 * code that a given ephemeral key, device id and pairing target must produce. The lookup functions
 * expect text that has already been through normalize_pairing_code, since they hash exactly the
 * bytes they get. No state is kept between calls, so equal inputs give equal results.
 */
#include "venlox/engine/bots/pairing_code.hpp"

#include <algorithm>
#include <cctype>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"

namespace venlox::engine::bots {

namespace {

// The length of the UTF-8 sequence that starts with `lead`; 1 for a byte no sequence starts
// with, so that a stray byte is dropped like any other character outside the alphabet.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool in_alphabet(char c) { return kPairingCodeAlphabet.find(c) != std::string_view::npos; }

// Writes a four-byte big-endian length before the bytes, so 300 bytes begin with 00 00 01 2C.
// Without it, fields "ab","c" and "a","bc" would run together into the same key material.
void append_field(crypto::Bytes& out, crypto::ByteView bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

crypto::ByteView bytes_of(std::string_view text) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string normalize_pairing_code(std::string_view typed) {
  std::string out;
  std::size_t at = 0;
  while (at < typed.size() && out.size() < kPairingCodeLength) {
    // The minimum cuts off a sequence that the end of the input leaves incomplete.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(typed[at])), typed.size() - at);
    const std::string_view character = typed.substr(at, length);
    at += length;
    const std::string upper = length == 1 && static_cast<unsigned char>(character[0]) < 0x80
                                  ? std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(character[0]))))
                                  : core::to_upper_full(character);
    for (char c : upper) {
      // An uppercase form can be longer than its source, as "ß" becomes "SS" in full Unicode
      // mapping, so the limit is checked for each output byte too.
      if (out.size() == kPairingCodeLength) break;
      if (static_cast<unsigned char>(c) < 0x80 && in_alphabet(c)) out.push_back(c);
    }
  }
  return out;
}

PairingLookupHash pairing_code_lookup(std::string_view normalized) {
  crypto::Bytes input(kPairingLookupLabel.begin(), kPairingLookupLabel.end());
  input.insert(input.end(), normalized.begin(), normalized.end());
  const crypto::Bytes digest = crypto::hash(crypto::HashAlg::Sha256, input);
  PairingLookupHash out{};
  // Keeps the leading bytes of the digest, as many as PairingLookupHash holds.
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::string pairing_code_lookup_base64(std::string_view normalized) {
  return api::base64_encode(pairing_code_lookup(normalized));
}

core::CoreResult<std::string> expected_pairing_code(crypto::ByteView ephemeral_pub, std::string_view device_id,
                                                    const core::PairingTarget& target) {
  if (ephemeral_pub.size() != 32) {
    return std::unexpected(
        core::CoreError::crypto("pairing ephemeral key has wrong length: " + std::to_string(ephemeral_pub.size())));
  }
  crypto::Bytes value;
  std::string_view tag;
  // The tag goes into the key material with the value, so an account key and a bot id made of the
  // same bytes still give different codes.
  if (target.kind == core::PairingTargetKind::new_bot) {
    tag = "new_bot";
    auto decoded = core::decode_ds_base64("account_id_pub", target.account_id_pub.value_or(std::string()));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    value = std::move(*decoded);
  } else {
    tag = "existing_bot";
    const std::string& bot = target.bot_user_id.value_or(std::string());
    value.assign(bot.begin(), bot.end());
  }
  crypto::Bytes ikm;
  append_field(ikm, ephemeral_pub);
  append_field(ikm, bytes_of(device_id));
  append_field(ikm, bytes_of(tag));
  append_field(ikm, value);
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, bytes_of(kPairingCodeSalt), ikm);
  auto okm = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), bytes_of(kPairingCodeInfo), kPairingCodeLength);
  // Eight bytes are far below HKDF's limit, and the key is a whole hash long.
  std::string code;
  // The mask keeps the low five bits, an index from 0 to 31: byte 0xE7 picks position 7.
  for (std::uint8_t byte : okm->view()) code.push_back(kPairingCodeAlphabet[byte & 31]);
  return code;
}

}  // namespace venlox::engine::bots
