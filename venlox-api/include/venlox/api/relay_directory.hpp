#pragma once
// The operator's relay directory, the payload its signed envelope carries: the relays with the
// certificate a connection to each pins, the devices parked as peers at relays, and the pin on
// the revocation list. The overlay client, the relay nodes and the stand-in operator all read
// and write it through this one record.
//
// The overlay reads it whole and strictly (read_wire_text); a relay node needs only the relays'
// and peers' addresses and reads it with read_wire_text_with_defaults, so a value it does not
// use may be left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/api/wire_record_partial.hpp"

namespace venlox::api {

inline constexpr std::string_view kRelayDirectoryType = "venlox-relay-directory";

struct DirectoryRelay {
  std::string addr;
  std::string cert_b64;
  std::string region;  // left out of the document when the operator gives none
  friend bool operator==(const DirectoryRelay&, const DirectoryRelay&) = default;
};

struct DirectoryPeer {
  std::string cert_b64;
  std::vector<std::string> parked_at;
  friend bool operator==(const DirectoryPeer&, const DirectoryPeer&) = default;
};

struct RevocationAnchor {
  std::uint64_t seq = 0;
  std::optional<std::string> path;
  std::optional<std::uint32_t> count;
  friend bool operator==(const RevocationAnchor&, const RevocationAnchor&) = default;
};

struct RelayDirectory {
  std::uint32_t version = 0;
  std::optional<std::string> type;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::vector<DirectoryRelay> relays;
  std::vector<DirectoryPeer> peers;
  std::optional<RevocationAnchor> revocation;
  friend bool operator==(const RelayDirectory&, const RelayDirectory&) = default;
};

const WireRecord<DirectoryRelay>& wire_record(std::type_identity<DirectoryRelay>);
const WireRecord<DirectoryPeer>& wire_record(std::type_identity<DirectoryPeer>);
const WireRecord<RevocationAnchor>& wire_record(std::type_identity<RevocationAnchor>);
const WireRecord<RelayDirectory>& wire_record(std::type_identity<RelayDirectory>);

}  // namespace venlox::api
