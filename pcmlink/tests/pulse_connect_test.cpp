/*
 * Covers how a connection comes about and how it ends. The first tests lay out files in a scratch
 * folder and check which socket and cookie the search picks from a given set of variables. Two
 * more connect to sockets that never answer or refuse, and check the resulting errors. The fixture
 * tests use a real private server to check the reported versions, the fallback between candidates,
 * and that the reactor thread lives exactly as long as the handles to its connection.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "owned_thread.hpp"
#include "pcmlink/pulse/client.hpp"
#include "pulse_harness.hpp"
#include "scratch_dir.hpp"

namespace pcmlink {
namespace {

namespace fs = std::filesystem;
using testing::environment_of;

// Creates the parent folders as well. The mode is set after writing, since a file without owner
// write permission could not be opened for output by an ordinary user.
void make_file(const fs::path& path, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  fs::permissions(path, mode);
}

TEST(PulseSocketSearch, FirstExistingWritableCandidate) {
  fs::path dir = venlox::testing::scratch_dir("pcmlink", "socket-search");
  fs::path writable = dir / "server.sock";
  fs::path read_only = dir / "readonly.sock";
  make_file(writable, fs::perms::owner_read | fs::perms::owner_write);
  make_file(read_only, fs::perms::owner_read | fs::perms::group_read);
  make_file(dir / "runtime" / "pulse" / "native", fs::perms::owner_all);
  // Only others may write here, and rows below still expect this file to be found: a write bit for
  // others alone is enough.
  make_file(dir / "xdg" / "pulse" / "native", fs::perms::others_write);
  const std::string runtime = (dir / "runtime").string();
  const std::string xdg = (dir / "xdg").string();
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<fs::path> found;
  };
  // A PULSE_SERVER value counts only with the unix: prefix and an existing file that has a write
  // bit. A bare path, a tcp address, a read-only file and a missing file are each passed over, and
  // the search goes on to pulse/native in the runtime folders. The last two rows have no folder to
  // fall back to and find nothing.
  const std::vector<Case> cases{
      {{{"PULSE_SERVER", "unix:" + writable.string()}, {"PULSE_RUNTIME_PATH", runtime}}, writable},
      {{{"PULSE_SERVER", writable.string()}, {"PULSE_RUNTIME_PATH", runtime}}, dir / "runtime" / "pulse" / "native"},
      {{{"PULSE_SERVER", "tcp:localhost"}, {"XDG_RUNTIME_DIR", xdg}}, dir / "xdg" / "pulse" / "native"},
      {{{"PULSE_SERVER", "unix:" + read_only.string()}, {"XDG_RUNTIME_DIR", xdg}}, dir / "xdg" / "pulse" / "native"},
      {{{"PULSE_SERVER", "unix:" + (dir / "missing").string()}, {"XDG_RUNTIME_DIR", xdg}},
       dir / "xdg" / "pulse" / "native"},
      {{{"PULSE_RUNTIME_PATH", (dir / "none").string()}, {"XDG_RUNTIME_DIR", xdg}}, dir / "xdg" / "pulse" / "native"},
      {{{"PULSE_SERVER", "unix:" + read_only.string()}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(find_server_socket(environment_of(cases[i].variables)), cases[i].found) << "case " << i;
  }
  // With no candidate at all, connecting fails with its own message, unlike a socket that was
  // found but does not work.
  auto none = pulse_connect(environment_of({{"PULSE_SERVER", "unix:" + read_only.string()}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(audio_error_text(pulse_error(none.error())), "PulseAudio is not available");
}

TEST(PulseCookieSearch, NeedsAHomeFolder) {
  fs::path dir = venlox::testing::scratch_dir("pcmlink", "cookie-search");
  fs::path explicit_cookie = dir / "explicit";
  make_file(explicit_cookie, fs::perms::owner_read);
  make_file(dir / "home1" / ".config" / "pulse" / "cookie", fs::perms::owner_read);
  make_file(dir / "home2" / ".pulse-cookie", fs::perms::none);  // unreadable still counts as found
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> account_home;
    std::optional<fs::path> found;
  };
  // PULSE_COOKIE wins when its file exists, otherwise the home folder is searched. An empty HOME
  // counts as unset, so the account's home is used. The row with only PULSE_COOKIE finds nothing
  // although that file exists: without a home the search gives up.
  const std::vector<Case> cases{
      {{{"HOME", (dir / "home1").string()}, {"PULSE_COOKIE", explicit_cookie.string()}}, {}, explicit_cookie},
      {{{"HOME", (dir / "home1").string()}, {"PULSE_COOKIE", (dir / "missing").string()}}, {},
       dir / "home1" / ".config" / "pulse" / "cookie"},
      {{{"HOME", (dir / "home2").string()}}, {}, dir / "home2" / ".pulse-cookie"},
      {{{"HOME", ""}}, (dir / "home2").string(), dir / "home2" / ".pulse-cookie"},
      {{{"PULSE_COOKIE", explicit_cookie.string()}}, {}, std::nullopt},
      {{{"HOME", (dir / "empty").string()}}, {}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PulseEnvironment env = environment_of(cases[i].variables);
    auto home = cases[i].account_home;
    // Replaces the lookup from environment_of, which reports no home, with this row's value.
    env.account_home = [home] { return home; };
    EXPECT_EQ(find_cookie(env), cases[i].found) << "case " << i;
  }
}

// A socket that accepts connections and never answers.
class SilentSocket {
 public:
  // Listens without ever calling accept: the kernel completes connections into the backlog, so a
  // client connects and then waits in vain. The result of the setup is kept in ok_, since a
  // constructor cannot use ASSERT macros.
  explicit SilentSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentSocket() {
    // Closes the descriptor but does not remove the socket file.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PulseConnectSilentServer, GivesTheTimeoutError) {
  fs::path dir = venlox::testing::scratch_dir("pcmlink", "silent");
  fs::path path = dir / "silent.sock";
  SilentSocket silent(path);
  ASSERT_TRUE(silent.ok()) << std::strerror(errno);
  auto client = pulse_connect(environment_of({{"PULSE_SERVER", "unix:" + path.string()}}));
  ASSERT_FALSE(client.has_value());
  AudioError error = pulse_error(client.error());
  EXPECT_EQ(error.kind, ErrorKind::DeviceBusy);
  EXPECT_EQ(audio_error_text(error), "timeout received from server");
  // The failed connection's reactor has ended before the answer.
  EXPECT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 0);
}

TEST(PulseConnectRefused, IsAnIoError) {
  fs::path dir = venlox::testing::scratch_dir("pcmlink", "refused");
  fs::path path = dir / "stale.sock";
  {
    SilentSocket closed_again(path);  // leaves a socket file nobody listens on
    ASSERT_TRUE(closed_again.ok());
  }
  auto client = pulse_connect(environment_of({{"PULSE_SERVER", "unix:" + path.string()}}));
  ASSERT_FALSE(client.has_value());
  // The stale file still passes the search, so the failure comes from connecting and is an I/O
  // error, not "not available".
  EXPECT_EQ(client.error().kind, PulseClientError::Kind::Io) << pulse_client_error_text(client.error());
  EXPECT_TRUE(audio_error_text(pulse_error(client.error())).starts_with("I/O error: "));
}

class PulseConnect : public testing::PulseServerSuite {};

TEST_F(PulseConnect, ReportsTheSocketAndTheProtocolVersion) {
  EXPECT_EQ(client().description(), "unix:" + server().socket_path().string());
  // The version spoken is exactly 35, while the server's own may be newer.
  EXPECT_EQ(client().protocol_version(), 35);
  EXPECT_GE(client().server_protocol_version(), 35);
}

// The reactor thread belongs to the handles: the last copy to go returns only once the thread
// has ended, copies before it leave it running.
TEST_F(PulseConnect, TheLastHandleEndsTheReactorBeforeItReturns) {
  // The fixture's own connection accounts for this one thread, so the counts below start from one.
  ASSERT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 1);
  auto other = pulse_connect(environment_of(server().client_environment()));
  ASSERT_TRUE(other.has_value()) << pulse_client_error_text(other.error());
  EXPECT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 2);
  std::optional<PulseClient> copy(*other);
  // Overwriting the result destroys the handle in it, leaving copy as the only holder of the
  // second connection.
  other = std::unexpected(PulseClientError::timeout());
  EXPECT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 2) << "a copy still holds the connection";
  EXPECT_TRUE(list_sinks(*copy).has_value());
  copy.reset();
  EXPECT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 1);
  // Drops the fixture's handle as well. No wait is needed before counting, because the last handle
  // returns only after its thread has ended.
  client_.reset();
  EXPECT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 0);
}

TEST_F(PulseConnect, SkippedServerValuesFallBackToTheRuntimeFolder) {
  fs::path dir = venlox::testing::scratch_dir("pcmlink", "skipped-server");
  fs::path read_only = dir / "readonly.sock";
  make_file(read_only, fs::perms::owner_read);
  // Two values the search must skip: the real socket without its unix: prefix, and an existing
  // file nobody may write. The description then shows that the runtime folder supplied the socket.
  for (const std::string& value : {server().socket_path().string(), "unix:" + read_only.string()}) {
    auto client = pulse_connect(environment_of({{"PULSE_SERVER", value},
                                                {"XDG_RUNTIME_DIR", server().runtime_dir().string()},
                                                {"HOME", (server().folder() / "home").string()}}));
    ASSERT_TRUE(client.has_value()) << value << ": " << pulse_client_error_text(client.error());
    EXPECT_EQ(client->description(), "unix:" + (server().runtime_dir() / "pulse" / "native").string());
    auto sinks = list_sinks(*client);
    EXPECT_TRUE(sinks.has_value());
  }
}

}  // namespace
}  // namespace pcmlink
