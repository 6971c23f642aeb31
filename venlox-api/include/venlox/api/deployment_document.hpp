#pragma once
// A deployment's published document: its name, API level, room server, storage and
// transparency addresses and identity key, as the server answers for it and the program
// keeps a copy of it. The server's stand-in writes it and the program reads it through this
// one record, whose reading also checks the values the program relies on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/api/wire_values.hpp"

namespace venlox::api {

// Read, a name is trimmed and refused when empty, longer than 64 characters or holding a
// character a display name may not; each storage origin must be one (scheme://host[:port],
// lower-case) and the identity key a valid one. Written, absent optional texts are left out
// and "storage_origins" is always there.
struct DeploymentDocument {
  std::uint32_t v = 0;
  std::uint32_t api_level = 0;
  std::optional<std::string> name;  // trimmed
  std::optional<std::string> livekit_url;
  std::vector<std::string> storage_origins;
  std::optional<std::string> transparency_url;
  std::optional<IdentityKey> identity_key;
  friend bool operator==(const DeploymentDocument&, const DeploymentDocument&) = default;
};

const WireRecord<DeploymentDocument>& wire_record(std::type_identity<DeploymentDocument>);

}  // namespace venlox::api
