#pragma once
// How a connection is given the account key, and the guard of SQLCipher's process-wide
// cipher defaults.
#include <mutex>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::core::db {

// The cipher settings every account database has had (SQLCipher 4's own defaults).
inline constexpr int kAccountPageSize = 4096;
inline constexpr std::string_view kAccountHmac = "HMAC_SHA512";

// The key as SQLCipher's raw-key text x'<hex>' (used as given, without key derivation), in
// memory wiped when dropped.
venlox::crypto::SecretBytes database_key_text(venlox::crypto::ByteView key);

// SQLCipher applies an attached file's page size and HMAC only through its process-wide
// defaults, read when a connection is keyed or a file attached. Whoever changes them holds
// this lock and puts them back; an account connection names its own settings after its key
// and so never depends on them.
std::unique_lock<std::mutex> hold_cipher_defaults();

}  // namespace venlox::core::db
