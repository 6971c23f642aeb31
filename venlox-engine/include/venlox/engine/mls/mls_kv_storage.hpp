#pragma once
// The group library's storage over the account database: every row the library writes
// is one row of the mls_kv table, under the zero-length BLOB scope and the key the
// library builds from label and key text (see venlox/core/db/mls_kv.hpp). A storage unit
// of the library is an SQL savepoint, so one group operation's writes land whole or not
// at all.
//
// The provider borrows the open connection; the caller holds the database slot's lock
// (and, for group work, the group and state locks) for as long as the provider is used.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grovekit/storage.hpp"
#include "grovekit/stored_json.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine::mls {

class MlsKvStorage final : public grovekit::StorageProvider {
 public:
  explicit MlsKvStorage(core::db::Connection& db) : db_(db) {}
  MlsKvStorage(const MlsKvStorage&) = delete;
  MlsKvStorage& operator=(const MlsKvStorage&) = delete;
  // An open unit that was never committed is rolled back.
  ~MlsKvStorage() override;

  std::expected<void, grovekit::StorageError> write_key_package(grovekit::ByteView reference,
                                                                const grovekit::KeyPackageBundle& bundle) override;
  std::expected<std::optional<grovekit::Secret>, grovekit::StorageError> read_psk(
      const grovekit::PreSharedKeyId& id) override;

  std::expected<void, grovekit::StorageError> put(std::string_view label, grovekit::ByteView key,
                                                  grovekit::ByteView value) override;
  std::expected<std::optional<grovekit::Bytes>, grovekit::StorageError> get(std::string_view label,
                                                                            grovekit::ByteView key) override;
  std::expected<void, grovekit::StorageError> remove(std::string_view label, grovekit::ByteView key) override;

  std::expected<void, grovekit::StorageError> begin_unit() override;
  std::expected<void, grovekit::StorageError> commit_unit() override;
  void rollback_unit() override;

 private:
  core::db::Connection& db_;
  std::vector<core::db::Savepoint> units_;  // innermost last
};

// The text of a storage error as logs and wrapping errors show it: "sqlite: ...",
// "json: ...", "tree row (compact encoding): ...", "tree row: unknown layout 0x02",
// "tree row: 3 byte(s) after the tree".
std::string mls_storage_error_text(const grovekit::MlsStorageError& error);
// The diagnostic form: the kind's name and its payload, "UnknownTreeLayout(0x02)".
std::string mls_storage_error_diagnostic(const grovekit::MlsStorageError& error);

}  // namespace venlox::engine::mls
