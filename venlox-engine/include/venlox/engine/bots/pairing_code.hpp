#pragma once
// The eight-character code with which a bot host is admitted to a group, shared by this
// program and the bot hosts that pair with it: the code is derived from the pairing request's
// own ephemeral key, device id and target, so an admin who types it detects a service that
// hands back another request than the host opened; its hash (never the code) finds the
// request at the service. Pure functions over texts and bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::bots {

// Digits and upper-case letters without I, L, O and U; a character's place is its value.
inline constexpr std::string_view kPairingCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kPairingCodeLength = 8;
// The HKDF salt of the code: the one value this program and every bot host must share.
inline constexpr std::string_view kPairingCodeSalt = "venlox-bot-pairing-code-salt-v1";
inline constexpr std::string_view kPairingCodeInfo = "venlox-bot-pairing-code-v1";
inline constexpr std::string_view kPairingLookupLabel = "venlox-bot-pairing-lookup-v1";
static_assert(kPairingCodeSalt.size() == 31);

using PairingLookupHash = std::array<std::uint8_t, 32>;

// Each typed character upper-cased with the full Unicode mapping; the alphabet's characters
// kept, every other one dropped (O, I and L are not read as digits); at most 8 kept, the rest
// of the input not read.
std::string normalize_pairing_code(std::string_view typed);

// SHA-256 over the label and the normalised code.
PairingLookupHash pairing_code_lookup(std::string_view normalized);
// The same in standard base64 (44 characters), as the lookup request carries it.
std::string pairing_code_lookup_base64(std::string_view normalized);

// The code of a request: "pairing ephemeral key has wrong length: <n>" (Crypto) for a key
// that is not 32 bytes, the base64 error of "account_id_pub" for a new bot's key that does
// not decode.
core::CoreResult<std::string> expected_pairing_code(crypto::ByteView ephemeral_pub, std::string_view device_id,
                                                    const core::PairingTarget& target);

}  // namespace venlox::engine::bots
