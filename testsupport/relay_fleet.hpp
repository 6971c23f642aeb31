#pragma once
// Relay node programs for the checks that need real relays: a fleet of venlox-relay
// processes, each on a state folder of its own, started and waited for by their port files,
// killed (SIGKILL) and restarted on the same folder, stopped (SIGTERM) with their exit
// status; and a testbed program whose relay directory they are registered with. Used by the
// relay checks and benches; they run on 127.0.0.0/8 or inside in_netns.sh's namespace.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace venlox::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

// One blocking HTTP/1.1 exchange with 127.0.0.1:`port` (the testbed's plain HTTP port).
HttpAnswer http_exchange(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body = {});

// A program started with `args`; its standard output and error go to `log`.
pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& log);
// The exit status once it has ended (-1 when killed by a signal or not reaped).
int reap(pid_t pid);

class TestbedProgram {
 public:
  TestbedProgram(std::filesystem::path program, std::filesystem::path state_dir);
  ~TestbedProgram();
  TestbedProgram(const TestbedProgram&) = delete;
  TestbedProgram& operator=(const TestbedProgram&) = delete;

  // Stops it (SIGTERM) and starts it again on the same state folder.
  void restart();
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  // The SHA-256 of the HTTPS certificate, base64: what a client pins.
  const std::string& cert_sha256_b64() const { return cert_sha256_b64_; }
  // The HTTPS certificate as PEM (a CA file for curl).
  std::filesystem::path cert_pem() const { return state_dir_ / "cert.pem"; }
  const std::string& relay_directory_key() const { return key_; }
  std::string directory_url() const;
  HttpAnswer post(const std::string& path, const nlohmann::json& body) const;
  HttpAnswer get(const std::string& path) const;
  pid_t pid() const { return pid_; }

 private:
  void start();
  std::filesystem::path program_;
  std::filesystem::path state_dir_;
  pid_t pid_ = -1;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::string cert_sha256_b64_;
  std::string key_;
};

struct RelayNode {
  std::vector<std::string> args;
  std::filesystem::path state_dir;
  pid_t pid = -1;
  std::string addr;  // "198.18.0.1:4433"
  std::string cert_b64;
  std::string cert_sha256_b64;
};

// The line a relay writes each time it has taken in a directory of `listed` relays with the
// revocation list of sequence `seq`.
std::string next_hops_line(std::size_t listed, std::uint64_t seq);

class RelayFleet {
 public:
  RelayFleet(std::filesystem::path program, std::filesystem::path root);
  ~RelayFleet();
  RelayFleet(const RelayFleet&) = delete;
  RelayFleet& operator=(const RelayFleet&) = delete;

  // Starts one relay listening on `listen` with the extra options; waits for its port file.
  std::size_t start(const std::string& listen, std::vector<std::string> options = {});
  const RelayNode& node(std::size_t index) const { return nodes_.at(index); }
  std::size_t size() const { return nodes_.size(); }
  // SIGKILL, reaped.
  void kill(std::size_t index);
  // Again on the same state folder with the same options (after kill or stop).
  void restart(std::size_t index);
  // SIGTERM; the exit status.
  int stop(std::size_t index);
  // SIGTERM to each first, so that they drain side by side; their exit statuses, in order.
  std::vector<int> stop_together(const std::vector<std::size_t>& indices);
  std::optional<nlohmann::json> stats(std::size_t index) const;
  std::optional<nlohmann::json> parked(std::size_t index) const;
  // Everything the relay has written to its standard output and error, over all its starts.
  std::string log(std::size_t index) const;
  // Where the relay's output ends now: `wait_logged` looks only after it.
  std::size_t log_mark(std::size_t index) const { return log(index).size(); }
  // Waits until the relay has written `text` after `mark`; false at the limit.
  bool wait_logged(std::size_t index, std::size_t mark, const std::string& text,
                   std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) const;
  // Lists the relays in the stand-in's directory (with their addresses and certificates);
  // `shape` gives the rest of the control's body (ttl_secs, anchor, hybrid, peers).
  HttpAnswer register_relays(const TestbedProgram& testbed, const std::vector<std::size_t>& indices,
                             nlohmann::json shape = {}) const;
  // Four relays at 198.18.0.2 to .5 (port 4433) that follow `testbed`'s signed directory and
  // exit only to 127.0.0.1, listed there, then restarted so that each relay's first pass finds
  // all four (before, each found nothing listed). The registration's answer.
  HttpAnswer start_four_listed(const TestbedProgram& testbed);

 private:
  void launch(RelayNode& node);
  static std::filesystem::path log_path(const RelayNode& node) { return node.state_dir.string() + ".log"; }
  std::filesystem::path program_;
  std::filesystem::path root_;
  std::vector<RelayNode> nodes_;
};

}  // namespace venlox::testing
