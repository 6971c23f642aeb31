#pragma once
// What the delivery service keeps of each user's vault: every entry sealed exactly as its
// owner saved it, with the times the service gave it and the content hashes it names, so
// that a file is collected only once no entry or message names it any more.
#include <string>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/vault_calls.hpp"

namespace venlox::testbed {

struct DsVaultEntry {
  core::StoredVaultMessage stored;
  std::vector<std::string> attachment_hashes;
  friend bool operator==(const DsVaultEntry&, const DsVaultEntry&) = default;
};

const api::WireRecord<DsVaultEntry>& wire_record(std::type_identity<DsVaultEntry>);

struct DsWorld;
// Whether any user's vault entry names the content hash.
bool vault_names_hash(const DsWorld& world, const std::string& content_hash);

}  // namespace venlox::testbed
