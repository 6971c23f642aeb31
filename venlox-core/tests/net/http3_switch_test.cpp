// The HTTP/3 switch (VENLOX_HTTP3): which values turn HTTP/3 off, and that "off" really
// means no datagram socket at all, watched from outside with strace.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "testbed_server.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/net/http3_transport.hpp"

namespace venlox::core::net {
namespace {

using testing::TestbedServer;

TEST(Http3Switch, OnlyExactlyZeroTurnsHttp3Off) {
  const struct {
    std::optional<const char*> value;
    bool enabled;
  } cases[] = {
      {"0", false}, {std::nullopt, true}, {"", true}, {"00", true}, {"false", true}, {" 0", true}, {"0 ", true},
      {"1", true},  {"\xff", true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VENLOX_HTTP3", *c.value, 1);
    } else {
      ::unsetenv("VENLOX_HTTP3");
    }
    EXPECT_EQ(http3_settings_from_environment("/tmp", nullptr).http3_enabled, c.enabled) << (c.value ? *c.value : "(unset)");
  }
  ::unsetenv("VENLOX_HTTP3");
}

bool have_program(const char* name) {
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

struct ProbeRun {
  int status = -1;
  std::string output;  // the probe's standard output
  std::string trace;   // strace's record of socket() calls
};

// Runs the request probe under `strace -f -e trace=socket` with the given environment.
ProbeRun run_probe_under_strace(TestbedServer& tb, const std::string& environment) {
  const auto trace_file = tb.dir() / "socket.trace";
  const auto out_file = tb.dir() / "probe.out";
  const std::string pin = api::hex_encode(tb.pin());
  // A leak checker cannot work under a tracer: a sanitized probe runs without one.
  const std::string command = "env " + environment + " ASAN_OPTIONS=detect_leaks=0 VENLOX_DATA_DIR='" + (tb.dir() / "client").string() +
                              "' strace -f -qq -e trace=socket -o '" + trace_file.string() + "' '" +
                              VENLOX_REQUEST_PROBE + "' '" + tb.https_url("/v1/health") + "' " + pin + " > '" +
                              out_file.string() + "'";
  ProbeRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  run.output = slurp(out_file);
  run.trace = slurp(trace_file);
  return run;
}

TEST(Http3Switch, SwitchedOffOpensNoDatagramSocket) {
  if (!have_program("strace")) GTEST_SKIP() << "strace is not installed";
  TestbedServer tb;
  const ProbeRun off = run_probe_under_strace(tb, "VENLOX_HTTP3=0");
  if (off.status != 0 && off.trace.find("PTRACE") != std::string::npos) GTEST_SKIP() << "tracing is not permitted here";
  ASSERT_EQ(off.status, 0) << off.output << off.trace;
  EXPECT_EQ(off.output, "200 HTTP/1.1\n200 HTTP/1.1\n");
  EXPECT_NE(off.trace.find("SOCK_STREAM"), std::string::npos) << off.trace;  // the trace did see the TCP socket
  EXPECT_EQ(off.trace.find("SOCK_DGRAM"), std::string::npos) << off.trace;

  // The same program with the switch on does open one: the check above can fail.
  const ProbeRun on = run_probe_under_strace(tb, "VENLOX_HTTP3=1");
  ASSERT_EQ(on.status, 0) << on.output << on.trace;
  EXPECT_NE(on.trace.find("SOCK_DGRAM"), std::string::npos) << on.trace;
}

}  // namespace
}  // namespace venlox::core::net
