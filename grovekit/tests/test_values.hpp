#pragma once
// Values and conversions many of the library's tests share.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "grovekit/ciphersuite.hpp"

namespace grovekit::testing {

// The suite a test runs when the suite itself is not what it checks.
inline constexpr Ciphersuite kSuite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

// A secret's bytes, to compare with a vector's hex.
inline Bytes bytes_of(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

// A text's bytes, as a group id or an application message.
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The suite a vector case names.
inline Ciphersuite suite_of(const nlohmann::json& c) {
  return *ciphersuite_from_u16(c.at("cipher_suite").get<std::uint16_t>());
}

}  // namespace grovekit::testing
