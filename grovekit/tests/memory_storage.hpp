#pragma once
// A storage provider that keeps everything in memory, for tests and benchmarks.
#include <map>

#include "grovekit/key_package.hpp"
#include "grovekit/storage.hpp"

namespace grovekit::testing {

class MemoryStorage : public StorageProvider {
 public:
  std::map<Bytes, KeyPackageBundle> key_packages;
  bool fail_writes = false;

  std::expected<void, StorageError> write_key_package(ByteView reference, const KeyPackageBundle& bundle) override {
    if (fail_writes) return std::unexpected(StorageError{"write refused"});
    key_packages.insert_or_assign(Bytes(reference.begin(), reference.end()),
                                  KeyPackageBundle{bundle.key_package, bundle.private_init_key.clone(),
                                                   bundle.private_encryption_key.clone()});
    return {};
  }
  std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId&) override {
    return std::optional<Secret>{};
  }
};

}  // namespace grovekit::testing
