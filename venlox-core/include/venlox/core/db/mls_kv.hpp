#pragma once
// The account database's mls_kv table: opaque values under (scope, key). The group
// library's storage and the device's signing keys keep their rows here.
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core::db {

// The value stored under (scope, key), or none.
CoreResult<std::optional<crypto::Bytes>> mls_kv_get(Connection& db, std::string_view scope, SqlValue key);
// The same for a value that holds a secret: it is read into a wiping buffer.
CoreResult<std::optional<crypto::SecretBytes>> mls_kv_get_secret(Connection& db, std::string_view scope, SqlValue key);
// Stores (or replaces) the value under (scope, key).
CoreResult<void> mls_kv_put(Connection& db, std::string_view scope, SqlValue key, crypto::ByteView value);

}  // namespace venlox::core::db
