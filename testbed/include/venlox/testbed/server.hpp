#pragma once
// The testbed server: an HTTPS and a plain HTTP listener on 127.0.0.1 serving the route
// table. It runs on the io_context it is given (one thread), in a program or in a test.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/testbed_startup_line.hpp"
#include "venlox/testbed/route_table.hpp"
#include "venlox/testbed/server_state.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {

struct ServerOptions {
  std::filesystem::path state_dir;
  // 0: the port kept in the state folder from the first start, where the system chose it.
  std::uint16_t https_port = 0;
  std::uint16_t http_port = 0;
  // The web site that link previews fetch from (HTTPS, the same certificate).
  std::uint16_t web_port = 0;
  // Slack's file hosts (HTTPS, a certificate of their own: files-cert.pem).
  std::uint16_t files_port = 0;
  // The TLS key-exchange groups of the HTTPS port (an OpenSSL list such as "X25519");
  // empty: X25519MLKEM768 first, as the program offers them.
  std::string tls_groups;
  // HTTP/3 on the HTTPS port's number over UDP, announced with "alt-svc".
  bool http3 = true;
  // How often the stand-in transparency log signs heads over what it was fed; 0: only when
  // /_test/tlog/publish asks.
  std::chrono::seconds tlog_publish_every{0};
  // Where the log's key seeds are kept; none: the state folder's tlog/.
  std::optional<std::filesystem::path> tlog_key_dir;
};

class Server {
 public:
  // Prepares the state folder, loads or makes the certificate, binds both ports and
  // starts accepting once `io` runs. All routes are registered.
  static std::expected<std::unique_ptr<Server>, std::string> start(boost::asio::io_context& io,
                                                                   ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What start-up found wrong but went on from (a damaged kept file moved aside).
  const std::vector<std::string>& warnings() const;
  // How often accepting paused for want of descriptors or memory.
  std::uint64_t accept_pauses() const;

  std::uint16_t https_port() const;
  std::uint16_t http_port() const;
  std::uint16_t web_port() const;
  std::uint16_t files_port() const;
  const TlsIdentity& tls_identity() const;
  // The file host's certificate, for slack.com, slack-edge.com, slack-files.com and subdomains.
  const TlsIdentity& file_host_identity() const;
  // The start-up line: "join_link" is "venlox://join/127.0.0.1:<port>#...", "tlog_url"
  // "http://127.0.0.1:<http port>/tlog", the certificate digest and the keys in hex.
  api::TestbedStartupLine startup_line() const;
  // The same, as the JSON value the program writes.
  nlohmann::ordered_json startup_record() const;

  // Add routes before the io_context runs, or from its thread.
  RouteTable& routes();
  ServerState& state();

  // Closes the listeners and every open connection; the io_context then runs out of
  // work. Safe to call from any thread.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace venlox::testbed
