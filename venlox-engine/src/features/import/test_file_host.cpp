// The one loopback file host a test build sends the history import's downloads to. Only a
// build configured with VENLOX_TEST_HOOKS reads the two variables; every other build compiles
// this to the plain network and the system's roots, so the names are not even in the program
// a user runs.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "venlox/engine/import/import_http_client.hpp"

namespace venlox::engine::import {

std::expected<ImportHttpSettings, std::string> test_file_host_settings(std::string_view host,
                                                                       const std::filesystem::path& certificate) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(0, colon) != "127.0.0.1") {
    return std::unexpected(fmt::format("the test file host \"{}\" is not 127.0.0.1:<port>", host));
  }
  const std::string_view port_text = host.substr(colon + 1);
  unsigned port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::unexpected(fmt::format("the test file host's port \"{}\" is not a port", port_text));
  }
  std::ifstream file(certificate, std::ios::binary);
  std::stringstream pem;
  pem << file.rdbuf();
  if (!file || pem.str().empty()) {
    return std::unexpected(fmt::format("the test file host's certificate {} cannot be read", certificate.string()));
  }
  ImportHttpSettings settings;
  settings.trusted_certificate_pem = pem.str();
  settings.connect_to = {"::127.0.0.1:" + std::to_string(port)};
  return settings;
}

std::expected<ImportHttpSettings, std::string> import_http_settings_from_environment() {
#ifdef VENLOX_TEST_HOOKS
  const char* host = std::getenv("VENLOX_TEST_IMPORT_FILES");
  const char* cert = std::getenv("VENLOX_TEST_IMPORT_FILES_CERT");
  if (host == nullptr && cert == nullptr) return ImportHttpSettings{};
  // A test that asked for its own host never reaches the real network instead.
  if (host == nullptr || cert == nullptr) {
    return std::unexpected(std::string("the test file host needs both its address and its certificate"));
  }
  return test_file_host_settings(host, cert);
#else
  return ImportHttpSettings{};
#endif
}

}  // namespace venlox::engine::import
