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

#include "bench_session.hpp"
#include "venlox/engine/account/sign_in.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace sign_in_bench {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Setup : venlox::bench::BenchSession {
  Setup() : BenchSession("sign-in", 2, 2) {}

  std::string code_for(const std::string& email) {
    std::string code;
    testbed.on_server_thread([&](venlox::testbed::Server& s) {
      auto mails = venlox::testbed::mails_to(s.state().sign_in, email);
      if (!mails.empty()) code = mails.back()["code"].get<std::string>();
    });
    return code;
  }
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

}  // namespace sign_in_bench
