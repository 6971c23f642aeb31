// The one loopback file host a test build sends the history import's downloads to. Only a
// build configured with VENLOX_TEST_HOOKS reads the two variables; every other build compiles
// this to the plain network and the system's roots, so the names are not even in the program
// a user runs.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "venlox/engine/import/import_http_client.hpp"

namespace venlox::engine::import {

ImportHttpSettings import_http_settings_from_environment() {
  ImportHttpSettings settings;
#ifdef VENLOX_TEST_HOOKS
  const char* host = std::getenv("VENLOX_TEST_IMPORT_FILES");
  const char* cert = std::getenv("VENLOX_TEST_IMPORT_FILES_CERT");
  if (host == nullptr || cert == nullptr) return settings;
  const std::string_view text(host);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != "127.0.0.1") return settings;
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return settings;
  std::ifstream file(cert, std::ios::binary);
  std::stringstream pem;
  pem << file.rdbuf();
  if (!file || pem.str().empty()) return settings;
  settings.trusted_certificate_pem = pem.str();
  settings.connect_to = {"::127.0.0.1:" + std::to_string(port)};
#endif
  return settings;
}

}  // namespace venlox::engine::import
