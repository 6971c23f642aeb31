#pragma once
// The key a connection's routes are found by: its connection id's bytes as a string, the form
// the maps of the client and of the endpoint both keep them in.
#include <cstdint>
#include <span>
#include <string>

namespace venlox::core::net::quic {

inline std::string connection_id_key(std::span<const std::uint8_t> id) { return std::string(id.begin(), id.end()); }

}  // namespace venlox::core::net::quic
