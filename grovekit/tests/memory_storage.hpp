#pragma once
// A storage provider that keeps everything in memory, for tests and benchmarks. A unit
// remembers what each row it changes held before (or that it was absent) and puts that back
// on rollback, like a savepoint: a unit costs what it writes, as the program's database
// provider's does, not a copy of the whole group state (which at 10,000 members made a
// benchmark's message open cost the group's size).
// `fail_put_after` makes the n-th following row write fail, as a full disk would; the
// rows as they were at that moment stay in `rows_at_failure`, which is what a process
// that crashed there (with no unit to roll back) would have left in storage.
// `fail_next_commit` makes the next unit's commit fail, as a database that refuses to
// commit would, so that the unit's writes are rolled back.
#include <map>
#include <optional>
#include <string>

#include "grovekit/key_package.hpp"
#include "key_package_store.hpp"
#include "grovekit/storage.hpp"

namespace grovekit::testing {

class MemoryStorage : public StorageProvider {
 public:
  std::map<Bytes, KeyPackageBundle> key_packages;
  std::map<Bytes, Bytes> rows;  // keyed by mls_kv_key(label, key)
  bool fail_writes = false;
  std::optional<int> fail_put_after;  // writes still allowed before one fails
  std::optional<std::map<Bytes, Bytes>> rows_at_failure;
  std::size_t bytes_written = 0;
  bool fail_next_commit = false;  // the next unit's commit fails once, after all its writes succeeded

  std::expected<void, StorageError> write_key_package(ByteView reference, const KeyPackageBundle& bundle) override {
    if (fail_writes) return std::unexpected(StorageError{"write refused"});
    key_packages.insert_or_assign(Bytes(reference.begin(), reference.end()),
                                  KeyPackageBundle{bundle.key_package, bundle.private_init_key.clone(),
                                                   bundle.private_encryption_key.clone()});
    // Also the "KeyPackage" row, as the program's provider keeps it, which joining reads.
    if (auto row = write_key_package_bundle(*this, reference, bundle); !row)
      return std::unexpected(StorageError{row.error().text()});
    return {};
  }
  std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId&) override {
    return std::optional<Secret>{};
  }
  std::expected<void, StorageError> put(std::string_view label, ByteView key, ByteView value) override {
    if (fail_writes) return std::unexpected(StorageError{"write refused"});
    if (fail_put_after) {
      if (*fail_put_after == 0) {
        rows_at_failure = rows;
        return std::unexpected(StorageError{"disk full"});
      }
      --*fail_put_after;
    }
    bytes_written += value.size();
    Bytes row_key = mls_kv_key(label, key);
    remember(row_key);
    rows.insert_or_assign(std::move(row_key), Bytes(value.begin(), value.end()));
    return {};
  }
  std::expected<std::optional<Bytes>, StorageError> get(std::string_view label, ByteView key) override {
    auto it = rows.find(mls_kv_key(label, key));
    if (it == rows.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, StorageError> remove(std::string_view label, ByteView key) override {
    if (fail_writes) return std::unexpected(StorageError{"write refused"});
    const Bytes row_key = mls_kv_key(label, key);
    remember(row_key);
    rows.erase(row_key);
    return {};
  }
  std::expected<void, StorageError> begin_unit() override {
    if (depth_++ == 0) undo_.emplace();
    return {};
  }
  std::expected<void, StorageError> commit_unit() override {
    if (fail_next_commit) {
      fail_next_commit = false;
      return std::unexpected(StorageError{"commit refused"});  // the unit stays open for its rollback
    }
    if (--depth_ == 0) undo_.reset();
    return {};
  }
  void rollback_unit() override {
    if (--depth_ == 0 && undo_) {
      for (auto& [row_key, before] : *undo_) {
        if (before) rows.insert_or_assign(row_key, std::move(*before));
        else rows.erase(row_key);
      }
      undo_.reset();
    }
  }

  std::optional<Bytes> row(std::string_view label, std::string_view key) const {
    auto it = rows.find(mls_kv_key(label, venlox::crypto::as_bytes(key)));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Inside a unit, the first change to a row keeps what the row held before it.
  void remember(const Bytes& row_key) {
    if (!undo_ || undo_->contains(row_key)) return;
    auto it = rows.find(row_key);
    undo_->emplace(row_key, it == rows.end() ? std::nullopt : std::optional<Bytes>(it->second));
  }

  int depth_ = 0;
  // Each row the open unit changed, with its value before the unit (none: it was absent).
  std::optional<std::map<Bytes, std::optional<Bytes>>> undo_;
};

}  // namespace grovekit::testing
