#pragma once
// The testbed's room server as a child process over a fresh state folder, with the
// testbed's certificate (pinned by the clients, as the program pins its server) and the
// shared room key the tests sign their tokens with.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "venlox/core/net/server_trust.hpp"
#include "venlox/livekit/signal_socket.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/tls_identity.hpp"

#ifndef VENLOX_SFU_PROGRAM
#error "the room server program's path is given by the build"
#endif

namespace venlox::livekit::testing {

class SfuProcess {
 public:
  SfuProcess() : SfuProcess(fresh_state_dir(), true) {}
  // Beside a running testbed, over its state folder: the room server takes the testbed's
  // certificate and room key from there and writes its port where the testbed reads it, so
  // the testbed's events reach the rooms. The folder stays the testbed's.
  explicit SfuProcess(std::filesystem::path testbed_state_dir) : SfuProcess(std::move(testbed_state_dir), false) {}
  ~SfuProcess() {
    kill_now();
    std::error_code ignored;
    if (owns_dir_) std::filesystem::remove_all(dir_, ignored);
  }
  SfuProcess(const SfuProcess&) = delete;
  SfuProcess& operator=(const SfuProcess&) = delete;

 private:
  static std::filesystem::path fresh_state_dir() {
    std::random_device random;
    return std::filesystem::temp_directory_path() / ("venlox-lk-" + std::to_string(random()) + std::to_string(random()));
  }
  SfuProcess(std::filesystem::path dir, bool owns_dir) : dir_(std::move(dir)), owns_dir_(owns_dir) {
    std::filesystem::create_directories(dir_);
    auto identity = testbed::load_or_create_tls_identity(dir_);
    if (!identity) throw std::runtime_error(identity.error());
    core::net::CertificatePin pin{};
    std::copy(identity->certificate_sha256.begin(), identity->certificate_sha256.end(), pin.begin());
    verifier_ = core::net::build_server_verifier(pin);
    auto secret = testbed::livekit_secret(dir_);
    if (!secret) throw std::runtime_error(secret.error());
    secret_ = std::move(*secret);
    start();
  }

 public:
  // Starts the server (again, on the port it chose the first time).
  void start() {
    const auto port_file = dir_ / "port.json";
    std::filesystem::remove(port_file);
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies must not leave the server behind holding its output open: ctest
      // would wait on that pipe until its limit.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string dir = dir_.string();
      const std::string file = port_file.string();
      // The server's own log goes to its folder, not into the test's output.
      const std::string log = (dir_ / "sfu.log").string();
      if (FILE* out = std::fopen(log.c_str(), "a")) {
        dup2(fileno(out), STDERR_FILENO);
        std::fclose(out);
      }
      execl(VENLOX_SFU_PROGRAM, VENLOX_SFU_PROGRAM, "--state-dir", dir.c_str(), "--port-file", file.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(port_file);
      std::string line;
      if (in && std::getline(in, line) && !line.empty()) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("url")) {
          url_ = parsed["url"].get<std::string>();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the room server did not start");
  }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& url() const { return url_; }

  // A realtime token carries data only; a voice token may publish tracks too.
  std::string token(const std::string& room, const std::string& identity, const std::string& kind = "realtime") const {
    testbed::RoomGrant grant;
    grant.room = room;
    grant.identity = identity;
    grant.name = "name of " + identity;
    grant.kind = kind;
    grant.issued_at = std::chrono::system_clock::now();
    return testbed::livekit_access_token(secret_, grant);
  }
  // A token of these claims signed with the room key.
  std::string signed_claims(const nlohmann::ordered_json& claims) const { return testbed::livekit_signed_claims(secret_, claims); }

  // Its state folder (certificate, room key, log).
  const std::filesystem::path& state_dir() const { return dir_; }

  SignalOptions signal_options() const {
    SignalOptions options;
    options.tls_setup = [verifier = verifier_](SSL_CTX* ctx, const std::string& host) {
      core::net::bind_server_verifier(ctx, verifier, host);
    };
    options.timeout = std::chrono::seconds(10);
    return options;
  }

 private:
  std::filesystem::path dir_;
  bool owns_dir_ = true;
  std::shared_ptr<const core::net::ServerVerifier> verifier_;
  crypto::Bytes secret_;
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace venlox::livekit::testing
