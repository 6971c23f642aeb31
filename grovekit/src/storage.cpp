/*
 * Fails put, get and remove alike with one fixed error, ignoring their arguments, so a caller
 * learns that nothing is kept instead of mistaking the result for an empty entry.
 */
#include "grovekit/storage.hpp"

namespace grovekit {

namespace {
std::unexpected<StorageError> no_group_state() {
  return std::unexpected(StorageError{"this storage provider keeps no group state"});
}
}  // namespace

std::expected<void, StorageError> StorageProvider::put(std::string_view, ByteView, ByteView) { return no_group_state(); }
std::expected<std::optional<Bytes>, StorageError> StorageProvider::get(std::string_view, ByteView) {
  return no_group_state();
}
std::expected<void, StorageError> StorageProvider::remove(std::string_view, ByteView) { return no_group_state(); }

}  // namespace grovekit
