#pragma once
// An account session of the program against an in-process testbed, in a data folder of its
// own under the temporary directory that is removed when the benchmark ends. The key file
// store is used, never a desktop keyring.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "testbed_server.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::bench {

struct BenchSession {
  // Changes the configuration before the session opens (an object store beside the
  // testbed names its origin there, say).
  using Configure = std::function<void(BenchSession&, core::AppConfig&)>;

  BenchSession(const std::string& name, unsigned workers, unsigned blocking, const Configure& configure = {})
      : runtime(workers, blocking) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "0123456789abcdef0123456789abcdef", 1);
    dir = std::filesystem::temp_directory_path() / ("venlox-" + name + "-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    process = std::make_shared<core::ProcessContext>(runtime);
    core::net::install_server_trust(process->net(), core::net::build_server_verifier(testbed.pin()));
    core::AppConfig config;
    config.api_url = testbed.https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    if (configure) configure(*this, config);
    session = engine::Session::open(config, process, dir);
  }
  ~BenchSession() {
    session.reset();
    process.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }

  core::Runtime runtime;
  core::net::testing::TestbedServer testbed;
  std::shared_ptr<core::ProcessContext> process;
  std::shared_ptr<engine::Session> session;
  std::filesystem::path dir;
};

}  // namespace venlox::bench
