/*
 * Starts the testbed and relay programs as child processes, learns their addresses and keys from
 * the port files they write, and ends them with signals. Both launch paths remove the old port
 * file, spawn the program with its output appended to a log, and poll until the file parses or the
 * child exits. RelayFleet keeps each relay's arguments and state folder, so a restart repeats the
 * first start. register_relays() posts addresses and certificates to the testbed through a small
 * HTTP client on plain sockets. A failed start throws, while an HTTP exchange that cannot be
 * completed gives status 0.
 */
#include "relay_fleet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "condition_wait.hpp"
#include "venlox/api/relay_directory.hpp"
#include "venlox/api/relay_port_file.hpp"
#include "venlox/api/testbed_startup_line.hpp"

extern char** environ;

namespace venlox::testing {

namespace fs = std::filesystem;

namespace {

std::optional<nlohmann::json> read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value. A file caught half
  // written thus reads as absent, and a caller that polls tries again.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Waits for a port file that parses; throws when it does not come (the start failed).
nlohmann::json wait_for_port_file(const fs::path& path, pid_t pid, const fs::path& log) {
  std::optional<nlohmann::json> doc;
  int status = 0;
  const bool ready = wait_until([&] {
    doc = read_json(path);
    // The second test ends the wait early when the program has exited, rather than at the time
    // limit. That waitpid also reaps it.
    return doc.has_value() || ::waitpid(pid, &status, WNOHANG) == pid;
  });
  if (!ready || !doc) throw std::runtime_error("no port file from " + log.string());
  return *doc;
}

// A relay's port file, read through the record the relay writes it with.
api::RelayPortFile wait_for_relay_port_file(const fs::path& path, pid_t pid, const fs::path& log) {
  const nlohmann::json doc = wait_for_port_file(path, pid, log);
  // The parsed document is turned back into text because the record's reader takes text. A file
  // that is valid JSON but does not fit the record ends in the exception below.
  auto record = api::read_wire_text<api::RelayPortFile>(doc.dump());
  if (!record) throw std::runtime_error("the port file from " + log.string() + " is no relay's: " + record.error().text());
  return std::move(*record);
}

}  // namespace

// Blocks until the server closes the connection. The status stays 0 if the socket, the connect or
// a send fails, or if no full response head arrives.
HttpAnswer http_exchange(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return answer;
  }
  // "Connection: close" lets the receive loop below take the end of the stream as the end of the
  // response, without counting bytes.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A POST with an empty body still announces "Content-Length: 0", so the server need not guess
  // whether a body follows.
  if (!body.empty() || method == "POST")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the whole test process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos || response.size() < 12) return answer;
  // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three digits
  // start at 9. This is also why at least 12 characters are required above.
  answer.status = std::atoi(response.substr(9, 3).c_str());
  std::string rest = response.substr(head_end + 4);
  // A chunked body is joined; a body with a length is taken as it is.
  const std::string head = response.substr(0, head_end);
  if (head.find("chunked") != std::string::npos) {
    std::string joined;
    std::size_t at = 0;
    for (;;) {
      const auto line_end = rest.find("\r\n", at);
      if (line_end == std::string::npos) break;
      // Chunk sizes are hexadecimal: "1a" means 26 bytes. stoul stops at a semicolon, so a chunk
      // extension after the size is ignored.
      const std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += rest.substr(line_end + 2, size);
      // Steps over the size line's break, the data and the break after it. For
      // "5\r\nhello\r\n0\r\n\r\n" line_end is 1, so at becomes 1 + 2 + 5 + 2 = 10, where the final
      // "0" ends the loop.
      at = line_end + 2 + size + 2;
    }
    rest = joined;
  }
  answer.body = rest;
  return answer;
}

// The child inherits this process's environment. The program is given as a path, with no search
// through PATH, and its log is appended to, so one file covers every start.
pid_t spawn_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must be complete by now: adding a string later could
  // move the others and leave these dangling.
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the testbed ----

TestbedProgram::TestbedProgram(fs::path program, fs::path state_dir)
    : program_(std::move(program)), state_dir_(std::move(state_dir)) {
  start();
}

TestbedProgram::~TestbedProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    reap(pid_);
  }
}

// Used by the constructor and by restart(). For a state folder "/t/bed" the files are
// "/t/bed-ports.json" and "/t/bed.log", beside the folder and not in it.
void TestbedProgram::start() {
  fs::create_directories(state_dir_);
  const fs::path port_file = state_dir_.parent_path() / (state_dir_.filename().string() + "-ports.json");
  // A port file left by the previous run would satisfy the wait below at once, with the old run's
  // values.
  fs::remove(port_file);
  const fs::path log = state_dir_.parent_path() / (state_dir_.filename().string() + ".log");
  pid_ = spawn_program(program_, {"--state-dir", state_dir_.string(), "--port-file", port_file.string()}, log);
  const auto doc = wait_for_port_file(port_file, pid_, log);
  auto line = api::read_wire_text<api::TestbedStartupLine>(doc.dump());
  if (!line) throw std::runtime_error("the port file from " + log.string() + " is no testbed's: " + line.error().text());
  // The ports, certificate hash and key are read anew at each start, so a caller should fetch
  // them, and directory_url(), again after restart().
  http_port_ = line->http_port;
  https_port_ = line->https_port;
  cert_sha256_b64_ = std::move(line->cert_sha256_b64);
  key_ = std::move(line->relay_directory_key);
}

void TestbedProgram::restart() {
  ::kill(pid_, SIGTERM);
  reap(pid_);
  start();
}

std::string TestbedProgram::directory_url() const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/relay/directory.json";
}

HttpAnswer TestbedProgram::post(const std::string& path, const nlohmann::json& body) const {
  return http_exchange(http_port_, "POST", path, body.dump());
}

HttpAnswer TestbedProgram::get(const std::string& path) const { return http_exchange(http_port_, "GET", path); }

// ---- the relays ----

RelayFleet::RelayFleet(fs::path program, fs::path root) : program_(std::move(program)), root_(std::move(root)) {
  fs::create_directories(root_);
}

RelayFleet::~RelayFleet() {
  for (auto& node : nodes_) {
    // A relay already ended by kill() or stop() has pid -1 and is skipped.
    if (node.pid > 0) {
      ::kill(node.pid, SIGKILL);
      reap(node.pid);
    }
  }
}

// Shared by start() and restart(). It replaces the process and what the port file reports, while
// the node's args and state folder stay as they were.
void RelayFleet::launch(RelayNode& node) {
  const fs::path port_file = node.state_dir.string() + "-port.json";
  // Without this, a restart would accept the previous process's port file before the new relay had
  // written its own.
  fs::remove(port_file);
  std::vector<std::string> args{"--state-dir", node.state_dir.string(), "--port-file", port_file.string()};
  args.insert(args.end(), node.args.begin(), node.args.end());
  node.pid = spawn_program(program_, args, log_path(node));
  api::RelayPortFile port = wait_for_relay_port_file(port_file, node.pid, log_path(node));
  // The address is the one the relay reports, not the text given to --listen.
  node.addr = std::move(port.addr);
  node.cert_b64 = std::move(port.cert_b64);
  node.cert_sha256_b64 = std::move(port.cert_sha256_b64);
}

std::size_t RelayFleet::start(const std::string& listen, std::vector<std::string> options) {
  RelayNode node;
  node.args = {"--listen", listen};
  node.args.insert(node.args.end(), options.begin(), options.end());
  // The number in the folder name equals the index returned below, since the node is added only
  // after this: the first relay gets "relay-0" and index 0.
  node.state_dir = root_ / ("relay-" + std::to_string(nodes_.size()));
  launch(node);
  // Adding a node may move the others in memory, so a reference obtained from node() must not be
  // kept across a call to start().
  nodes_.push_back(std::move(node));
  return nodes_.size() - 1;
}

void RelayFleet::kill(std::size_t index) {
  auto& node = nodes_.at(index);
  ::kill(node.pid, SIGKILL);
  reap(node.pid);
  node.pid = -1;
}

void RelayFleet::restart(std::size_t index) {
  auto& node = nodes_.at(index);
  // A relay that still runs is ended with SIGKILL, not drained; call stop() first for an orderly
  // end.
  if (node.pid > 0) kill(index);
  launch(node);
}

int RelayFleet::stop(std::size_t index) {
  auto& node = nodes_.at(index);
  ::kill(node.pid, SIGTERM);
  const int status = reap(node.pid);
  node.pid = -1;
  return status;
}

std::vector<int> RelayFleet::stop_together(const std::vector<std::size_t>& indices) {
  for (const auto index : indices) ::kill(nodes_.at(index).pid, SIGTERM);
  std::vector<int> statuses;
  // A separate loop, because waiting inside the first one would hold back the signal to the next
  // relay. The total wait is then about that of the slowest relay, and the n-th status belongs to
  // the n-th index.
  for (const auto index : indices) {
    auto& node = nodes_.at(index);
    statuses.push_back(reap(node.pid));
    node.pid = -1;
  }
  return statuses;
}

// Empty when the file is missing or does not parse at that moment, so a test that expects a value
// should poll.
std::optional<nlohmann::json> RelayFleet::stats(std::size_t index) const {
  return read_json(nodes_.at(index).state_dir / "stats.json");
}

std::optional<nlohmann::json> RelayFleet::parked(std::size_t index) const {
  return read_json(nodes_.at(index).state_dir / "parked.json");
}

std::string RelayFleet::log(std::size_t index) const {
  std::ifstream in(log_path(nodes_.at(index)));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool RelayFleet::wait_logged(std::size_t index, std::size_t mark, const std::string& text,
                             std::chrono::steady_clock::duration limit) const {
  // The mark is a byte offset into the whole log, which is read again on every turn. It stays
  // valid over a restart because the log only grows; take it before the action whose line is
  // awaited.
  return wait_until([&] { return log(index).find(text, mark) != std::string::npos; }, limit);
}

std::string next_hops_line(std::size_t listed, std::uint64_t seq) {
  // The wording must match the relay's own line exactly, since it is searched for as plain text.
  // For 4 and 1 it gives "next hops: 4 listed relays; revocation list seq 1".
  return "next hops: " + std::to_string(listed) + " listed relays; revocation list seq " + std::to_string(seq);
}

HttpAnswer RelayFleet::register_relays(const TestbedProgram& testbed, const std::vector<std::size_t>& indices,
                                       nlohmann::json shape) const {
  std::vector<api::DirectoryRelay> relays;
  for (const std::size_t i : indices) relays.push_back({.addr = nodes_.at(i).addr, .cert_b64 = nodes_.at(i).cert_b64, .region = {}});
  const api::RevocationAnchor anchor{.seq = 1, .path = "revocations.json", .count = std::nullopt};
  nlohmann::json body = {{"relays", nlohmann::json::parse(api::to_wire_json(relays).dump())},
                         {"peers", nlohmann::json::array()},
                         {"ttl_secs", 3600},
                         {"anchor", nlohmann::json::parse(api::to_wire_json(anchor).dump())},
                         {"hybrid", false}};
  // The default shape is null, not an object, so the values above stand.
  if (shape.is_object()) {
    // Each key replaces the whole value: {"ttl_secs": 60} changes only the lifetime, but an
    // "anchor" must be given complete, as it is not merged with the one above.
    for (auto& [key, value] : shape.items()) body[key] = value;
  }
  return testbed.post("/_test/relay-directory", body);
}

HttpAnswer RelayFleet::start_four_listed(const TestbedProgram& testbed) {
  // Expects an empty fleet: addresses ending in 2 to 5 then get the indices 0 to 3, which the
  // steps below use.
  for (int i = 2; i <= 5; ++i) {
    start("198.18.0." + std::to_string(i) + ":4433",
          {"--directory", testbed.directory_url(), "--directory-key", testbed.relay_directory_key(), "--exit-allow",
           "127.0.0.1"});
  }
  // Registration has to follow the starts, because the addresses and certificates it sends come
  // from the relays' port files.
  auto registered = register_relays(testbed, {0, 1, 2, 3});
  // The restarts happen whatever the testbed answered, so the caller must check the returned
  // status.
  for (std::size_t i = 0; i < 4; ++i) restart(i);
  return registered;
}

}  // namespace venlox::testing
