// venlox-testbed-bothost: the stand-in for bot hosts beside a started testbed.
//
//   venlox-testbed-bothost --state-dir DIR --testbed-dir TB [--apps-dir APPS] [--port-file FILE]
//
// It reaches the testbed's delivery service by the ports and the certificate the testbed keeps
// in TB (listen-ports.json, cert.pem), runs the Apps of APPS (testdata/bots of the source tree
// unless given), keeps its bots in DIR and serves its control port on 127.0.0.1; the start-up
// line {"port": N} goes to standard output and, written whole, to FILE (DIR/ports.json unless
// given). SIGINT or SIGTERM stops it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "control_port.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/version.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/startup.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace venlox;

constexpr const char* kUsage =
    "usage: venlox-testbed-bothost --state-dir DIR --testbed-dir TB [--apps-dir APPS] [--port-file FILE]\n";

int fail(const std::string& why, int status) {
  std::fprintf(stderr, "venlox-testbed-bothost: %s\n", why.c_str());
  if (status == 2) std::fputs(kUsage, stderr);
  return status;
}

// The certificate's pin: the SHA-256 of its DER form, as every client of the testbed pins it.
std::optional<core::net::CertificatePin> certificate_pin(const fs::path& pem_file) {
  auto pem = testbed::read_file_text(pem_file);
  if (!pem) return std::nullopt;
  auto digest = testbed::certificate_pem_sha256(*pem);
  if (!digest) return std::nullopt;
  core::net::CertificatePin pin{};
  std::copy(digest->begin(), digest->end(), pin.begin());
  return pin;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag != "--state-dir" && flag != "--testbed-dir" && flag != "--apps-dir" && flag != "--port-file") {
      return fail("unknown flag " + flag, 2);
    }
    if (i + 1 >= argc) return fail(flag + " wants a value", 2);
    flags[flag] = argv[++i];
  }
  if (!flags.contains("--state-dir") || !flags.contains("--testbed-dir")) {
    return fail("--state-dir and --testbed-dir are required", 2);
  }
  const fs::path state_dir = flags["--state-dir"];
  const fs::path testbed_dir = flags["--testbed-dir"];
  const fs::path apps_dir = flags.contains("--apps-dir") ? fs::path(flags["--apps-dir"]) : fs::path(VENLOX_BOTHOST_APPS_DIR);
  const fs::path port_file = flags.contains("--port-file") ? fs::path(flags["--port-file"]) : state_dir / "ports.json";

  const fs::path ports_file = testbed_dir / "listen-ports.json";
  auto ports_text = testbed::read_file_text(ports_file);
  const auto ports = ports_text ? testbed::kept_ports_in(*ports_text) : std::nullopt;
  if (!ports) return fail("no testbed ports in " + ports_file.string(), 1);
  const auto https_port = ports->https_port;
  const auto http_port = ports->http_port;
  if (https_port == 0 || http_port == 0) {
    return fail(ports_file.string() + " does not name the testbed's https_port and http_port as port numbers", 1);
  }
  auto pin = certificate_pin(testbed_dir / "cert.pem");
  if (!pin) return fail("no testbed certificate in " + (testbed_dir / "cert.pem").string(), 1);

  auto world = bothost::HostWorld::open(state_dir);
  if (!world) return fail(world.error().display(), 1);

  core::Runtime runtime{4, 2};
  auto process = std::make_shared<core::ProcessContext>(runtime);
  core::net::install_server_trust(process->net(), core::net::build_server_verifier(*pin));
  core::AppConfig config;
  config.api_url = "https://127.0.0.1:" + std::to_string(https_port);
  config.client_policy_url_override = "http://127.0.0.1:" + std::to_string(http_port) + "/dev/client-policy.json";
  config.client_version = std::string(core::core_version());
  config.client_platform = 5;

  auto host = std::make_shared<bothost::BotHost>(
      bothost::HostSetup{.state_dir = state_dir, .apps_dir = apps_dir, .testbed_dir = testbed_dir, .config = config, .process = process},
      std::move(*world));

  std::promise<void> stopped;
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stopped.set_value(); });

  asio::ip::tcp::acceptor acceptor(runtime.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  host->resume_all();
  asio::co_spawn(runtime.executor(), bothost::serve_control(host, std::move(acceptor)), asio::detached);

  const std::string line = nlohmann::json{{"port", port}}.dump();
  if (auto written = testbed::write_private_file_atomic(port_file, line + "\n"); !written) {
    return fail("cannot write " + port_file.string() + ": " + written.error().message(), 1);
  }
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  stopped.get_future().wait();
  std::_Exit(0);
}
