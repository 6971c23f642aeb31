#pragma once
// The line the testbed writes once it listens, on standard output and to its port file: its
// ports, the certificate a connection to it pins (SHA-256 in hex and base64), the link a
// newcomer joins with, its transparency log and the key its relay directory is signed with
// (each key empty while the testbed keeps none). The testbed writes it and the test programs
// that start one read it through this one record.
#include <cstdint>
#include <string>
#include <type_traits>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

struct TestbedStartupLine {
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t web_port = 0;
  std::uint16_t files_port = 0;
  std::string cert_sha256;
  std::string cert_sha256_b64;
  std::string join_link;
  std::string tlog_url;
  std::string tlog_root_key;
  std::string tlog_log_key;
  std::string relay_directory_key;
  friend bool operator==(const TestbedStartupLine&, const TestbedStartupLine&) = default;
};

const WireRecord<TestbedStartupLine>& wire_record(std::type_identity<TestbedStartupLine>);

}  // namespace venlox::api
