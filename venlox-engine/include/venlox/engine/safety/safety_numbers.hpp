#pragma once
// Safety numbers: each party's 30-digit fingerprint of its account key and user id, the 60
// digits two people compare (the same on both sides, whoever computes them), and the
// payload that names both keys in full. Pure functions.
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::safety {

// SHA-512 iterated 5,200 times over the key (the user id enters only the first round); the
// first 30 bytes as six 40-bit big-endian chunks, each modulo 100000 in five digits.
std::string safety_number_digits(crypto::ByteView account_key, std::string_view user_id);

// The smaller fingerprint (byte-wise, a prefix before a longer text) first, the two joined
// and cut into groups of five separated by single spaces.
std::string combine_safety_number(std::string_view a, std::string_view b);

// "venlox-key:v0:<hex>:<hex>", the byte-wise smaller lowercase hex text first.
std::string safety_key_payload(crypto::ByteView a, crypto::ByteView b);

}  // namespace venlox::engine::safety
