#pragma once
// The line a relay node writes to its port file once it listens: where it is reached and the
// certificate a connection to it pins (with its SHA-256), for whoever starts relays and lists
// them — the run scripts, the test fleets. The node writes it and the fleets read it through
// this one record.
#include <string>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

struct RelayPortFile {
  std::string addr;
  std::string cert_b64;
  std::string cert_sha256_b64;
  friend bool operator==(const RelayPortFile&, const RelayPortFile&) = default;
};

const WireRecord<RelayPortFile>& wire_record(std::type_identity<RelayPortFile>);

}  // namespace venlox::api
