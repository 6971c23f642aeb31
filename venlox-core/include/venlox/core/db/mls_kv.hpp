#pragma once
// The account database's mls_kv table: opaque values under (scope, key). The group
// library's storage and the device's signing keys keep their rows here.
//
// The group library's rows all have the zero-length BLOB as their scope and the row key
// the library builds (label, key text, format version) as their key. The program's own
// rows use non-empty TEXT scopes. An empty TEXT scope is a different value from the empty
// BLOB, so a row written under '' is never one of the library's.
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

// The group library's row under `row_key`, or none. A value that is not a BLOB is the
// database's invalid-column-type error.
CoreResult<std::optional<crypto::Bytes>> mls_kv_library_get(Connection& db, crypto::ByteView row_key);
// Stores (or replaces) the group library's row.
CoreResult<void> mls_kv_library_put(Connection& db, crypto::ByteView row_key, crypto::ByteView value);
// Deletes the group library's row; deleting a row that is not there succeeds.
CoreResult<void> mls_kv_library_delete(Connection& db, crypto::ByteView row_key);

}  // namespace venlox::core::db
