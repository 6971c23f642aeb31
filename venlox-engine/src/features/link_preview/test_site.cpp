// The one loopback site a test build lets link previews reach. Only a build configured with
// VENLOX_TEST_HOOKS reads the two variables; every other build compiles this to the plain
// network, so the names are not even in the program a user runs.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "venlox/engine/link_preview/preview_fetch.hpp"

namespace venlox::engine::link_preview {

PreviewNetwork preview_network_from_environment() {
  PreviewNetwork network;
#ifdef VENLOX_TEST_HOOKS
  const char* site = std::getenv("VENLOX_TEST_PREVIEW_SITE");
  const char* cert = std::getenv("VENLOX_TEST_PREVIEW_CERT");
  if (site == nullptr || cert == nullptr) return network;
  const std::string_view text(site);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return network;
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), bad);
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (bad || port <= 0 || port > 65535) return network;
  std::ifstream file(cert, std::ios::binary);
  std::stringstream pem;
  pem << file.rdbuf();
  if (!file || pem.str().empty()) return network;
  network.test_site = TestPreviewSite{.address = address, .port = static_cast<std::uint16_t>(port), .certificate_pem = pem.str()};
#endif
  return network;
}

}  // namespace venlox::engine::link_preview
