// A first-device sign-in against an in-process testbed, from the code check to the answer:
// the verify-otp call, the identity key and Secret Key made and sealed, the identity
// established, the device registered, the account recorded. Each iteration signs in a new
// account; asking for the code and reading it from the mail spool stay outside the timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "testbed_server.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/engine/account/sign_in.hpp"
#include "venlox/engine/session.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using venlox::core::net::testing::TestbedServer;

struct Setup {
  Setup() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the key file, never a desktop keyring
    ::setenv("VENLOX_KEYSTORE_MACHINE_ID", "0123456789abcdef0123456789abcdef", 1);
    dir = fs::temp_directory_path() / ("venlox-sign-in-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    process = std::make_shared<venlox::core::ProcessContext>(runtime);
    venlox::core::net::install_server_trust(process->net(), venlox::core::net::build_server_verifier(testbed.pin()));
    venlox::core::AppConfig config;
    config.api_url = testbed.https_url("");
    config.client_version = "1.19.29";
    config.client_platform = 5;
    session = venlox::engine::Session::open(config, process, dir);
  }
  ~Setup() {
    session.reset();
    process.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  std::string code_for(const std::string& email) {
    std::string code;
    testbed.on_server_thread([&](venlox::testbed::Server& s) {
      auto mails = venlox::testbed::mails_to(s.state().sign_in, email);
      if (!mails.empty()) code = mails.back()["code"].get<std::string>();
    });
    return code;
  }

  venlox::core::Runtime runtime{2, 2};
  TestbedServer testbed;
  std::shared_ptr<venlox::core::ProcessContext> process;
  std::shared_ptr<venlox::engine::Session> session;
  fs::path dir;
};

void first_device_sign_in(benchmark::State& state) {
  Setup s;
  auto app = s.session->state_handle();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string email = "bench" + std::to_string(n++) + "@example.test";
    if (!s.run(venlox::engine::request_otp(app, email, std::nullopt))) {
      state.SkipWithError("request_otp failed");
      break;
    }
    const std::string code = s.code_for(email);
    state.ResumeTiming();
    auto user = s.run(venlox::engine::verify_otp(app, email, code));
    if (!user || !user->new_secret_key) {
      state.SkipWithError("the sign-in failed");
      break;
    }
  }
}
BENCHMARK(first_device_sign_in)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
