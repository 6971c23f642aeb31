#pragma once
// The storage provider the library writes its state through. The program implements
// it over its encrypted database (and owns the stored JSON forms); tests use the
// in-memory provider.
#include <map>
#include <optional>
#include <string>

#include "grovekit/ciphersuite.hpp"

namespace grovekit {

struct KeyPackageBundle;
struct PreSharedKeyId;

struct StorageError {
  std::string message;
};

class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  // Files a key package bundle under the label "KeyPackage", keyed by its reference.
  virtual std::expected<void, StorageError> write_key_package(ByteView reference, const KeyPackageBundle& bundle) = 0;
  // The value of an external pre-shared key stored under the label "Psk"; none when absent.
  virtual std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId& id) = 0;
};

}  // namespace grovekit
