#pragma once
// A device of user u1 (device d1) signed in against the in-process testbed the way sign-in
// leaves it: the account's identity established, the device registered under a session,
// the account key unlocked, the account database open and the device's certificate
// published, so the certified key signs its requests. Its diagnostics log is in logs/.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "../../../venlox-core/tests/net/testbed_server.hpp"
#include "key_file_session.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/account/device_cert.hpp"

namespace venlox::engine::testing {

inline const std::string kMlsUser = "u1";
inline const std::string kMlsDevice = "d1";
inline const crypto::Bytes kMlsAccountSeed(32, 0x41);

// A process context on `runtime` that trusts the testbed of `pin`, and the configuration
// that points a session at it.
inline std::shared_ptr<core::ProcessContext> testbed_process(core::Runtime& runtime,
                                                             const core::net::CertificatePin& pin) {
  auto process = std::make_shared<core::ProcessContext>(runtime);
  core::net::install_server_trust(process->net(), core::net::build_server_verifier(pin));
  return process;
}
inline core::AppConfig testbed_config(const std::string& api_url) {
  core::AppConfig config;
  config.api_url = api_url;
  config.client_version = "1.19.29";
  config.client_platform = 5;
  return config;
}
// The session a crash test's second process opens on the same data directory, on a runtime
// of its own; null when it does not open.
inline std::shared_ptr<Session> open_child_session(core::Runtime& runtime, const std::filesystem::path& dir,
                                                   const std::string& api_url, const core::net::CertificatePin& pin) {
  return Session::open(testbed_config(api_url), testbed_process(runtime, pin), dir);
}

// A second process of a signed-in device, as crash tests start one after fork(): a runtime
// and session of its own on the device's data directory, its account database open, the
// device signed in and its account key unlocked. The process exits with 2 or 3 when the
// session or the database does not open.
struct ChildDevice {
  core::Runtime runtime{2, 2};
  std::shared_ptr<Session> session;
  std::unique_ptr<core::StateLock> lock;
  std::shared_ptr<core::AppState> state() { return session->state_handle(); }
  sqlite3* raw_db() { return session->state().db()->connection->raw(); }
  // From now on `on_commit` runs at every commit of the database (to kill the process there).
  void on_commit(int (*hook)(void*), void* arg) { sqlite3_commit_hook(raw_db(), hook, arg); }
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }
};
struct ChildDeviceSpec {
  std::filesystem::path dir;
  std::string user;
  std::string device;
  std::uint8_t db_key = 7;
  crypto::Bytes account_seed;
  std::optional<std::string> session_token;
  std::filesystem::path lock_file;  // empty: the data directory's state.lock
};
inline std::unique_ptr<ChildDevice> open_child_device(const ChildDeviceSpec& spec, const std::string& api_url,
                                                      const core::net::CertificatePin& pin) {
  auto child = std::make_unique<ChildDevice>();
  child->session = open_child_session(child->runtime, spec.dir, api_url, pin);
  if (!child->session) ::_exit(2);
  auto state = child->state();
  child->lock = std::make_unique<core::StateLock>(
      spec.lock_file.empty() ? state->paths().server_data_dir() / "state.lock" : spec.lock_file);
  auto conn = core::db::open_local_database(spec.dir, spec.user, std::vector<std::uint8_t>(32, spec.db_key), *child->lock);
  if (!conn) ::_exit(3);
  state->db()->connection.emplace(std::move(*conn));
  state->db_generation().fetch_add(1);
  child->wait(state->ds().device_id.set(spec.device));
  child->wait(state->ds().signed_in_user.set(core::SignedInSession{spec.user}));
  if (spec.session_token) child->wait(state->ds().otp_session.set(core::SecretText(*spec.session_token)));
  child->wait(state->unlocked_keys().set(core::new_unlocked_keys(spec.user, spec.account_seed)));
  return child;
}

// A commit hook that kills the process at its `at`-th commit, as a crash there would.
struct KillAtCommit {
  int at = 1;
  int seen = 0;
};
inline int kill_at_commit(void* arg) {
  auto* k = static_cast<KillAtCommit*>(arg);
  if (++k->seen == k->at) ::raise(SIGKILL);
  return 0;
}

// A second process of this test program, started afresh to run the one disabled test that
// `filter` names, with `orders` in its environment (kChildOrdersVar). Spawned, never forked
// bare from the test process: that process runs the testbed's and the other devices'
// threads, and a forked child inherits every lock one of them held at that instant and
// hangs on the first it takes. -1 when it does not start.
inline constexpr const char* kChildOrdersVar = "VENLOX_TEST_CHILD_ORDERS";
inline pid_t spawn_test_child(const std::string& filter, const nlohmann::json& orders) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{program, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests",
                                "--gtest_brief=1"};
  std::vector<std::string> env;
  const std::string orders_prefix = std::string(kChildOrdersVar) + "=";
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(orders_prefix)) env.emplace_back(*e);
  env.push_back(orders_prefix + orders.dump());
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t child = -1;
  if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return child;
}
// The orders a spawned child was given; null outside one.
inline std::optional<nlohmann::json> test_child_orders() {
  const char* text = std::getenv(kChildOrdersVar);
  if (text == nullptr) return std::nullopt;
  return nlohmann::json::parse(text);
}

// How a spawned child ended. A child still running at the limit is hung: its threads'
// stacks are taken (when gdb is installed) so that the failure shows where, then it is killed.
struct ChildEnd {
  int status = 0;
  bool hung = false;
  std::string stacks;
};
inline ChildEnd wait_for_test_child(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildEnd end;
  while (true) {
    const pid_t got = ::waitpid(child, &end.status, WNOHANG);
    if (got == child) return end;
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end.hung = true;
  const std::string command =
      fmt::format("gdb -batch -nx -p {} -ex 'thread apply all bt' 2>&1", static_cast<long>(child));
  if (FILE* gdb = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0) end.stacks.append(buffer, n);
    ::pclose(gdb);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &end.status, 0);
  return end;
}

class MlsTestbedTest : public KeyFileSessionTest {
 protected:
  void SetUp() override;

  // The device's configuration; a fixture with an object store beside the testbed names it.
  virtual core::AppConfig session_config();

  // Runs `fn` on a device's open database connection under the slot's lock: a background
  // task of the device (the eviction reconcile, say) may be stepping the same connection's
  // statements on a runtime thread meanwhile. A device without an open database fails the
  // test (bad_optional_access) rather than reading nothing.
  template <class Fn>
  static auto under_db_lock(core::AppState& device, Fn fn) {
    using Result = std::invoke_result_t<Fn&, core::db::Connection&>;
    auto task = [](core::AppState& device, Fn fn) -> boost::asio::awaitable<Result> {
      auto turn = co_await device.db()->mutex.lock();
      co_return fn(device.db()->connection.value());
    };
    return boost::asio::co_spawn(device.executor(), task(device, std::move(fn)), boost::asio::use_future).get();
  }

  void seed(const nlohmann::json& world);
  template <class Fn>
  void on_world(Fn fn) {
    testbed_.on_server_thread([&](testbed::Server& s) { fn(s.state().ds); });
  }
  // The next answer of `path` (of a request whose body holds `body_holds`, when given),
  // whatever the route would say.
  void answer_once(std::string_view path, unsigned status, std::string body,
                   std::optional<std::string> body_holds = std::nullopt);
  // The bodies the testbed received at `path`, oldest first.
  std::vector<std::string> bodies_sent_to(std::string_view path);

  core::net::testing::TestbedServer testbed_;
  std::unique_ptr<core::StateLock> lock_;
};

}  // namespace venlox::engine::testing
