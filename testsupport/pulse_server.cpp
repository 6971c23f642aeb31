/*
 * Runs a private PulseAudio server as a child process and drives it with pactl and pacmd. start()
 * fills a scratch folder, writes the server script and calls launch(), which spawns the server and
 * polls until its FIFO exists and its socket answers. Later commands pass through run_tool(),
 * which spawns a tool with the same environment, reads its output to the end and then reaps it.
 * The methods share pid_: it is above zero while a server is unreaped and returns to -1 once it is
 * reaped, so no signal goes to a stale process number. Failures come back as text in
 * std::expected.
 */
#include "pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "scratch_dir.hpp"

extern char** environ;

namespace venlox::testing {

namespace {

namespace fs = std::filesystem;

// Generous: a loaded machine may take a while to start the server.
constexpr auto kStartLimit = std::chrono::seconds(30);

// installed() and environment() both use this list, so the server and the tools see the folders
// that installed() searched. The fallback applies only when PATH is unset, not when it is empty.
std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

bool socket_answers(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed structure and the "- 1" keep a terminating null byte: on Linux sun_path has 108
  // bytes, of which at most 107 are filled.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // On a Unix stream socket, connect succeeds as soon as the listener has room in its queue, even
  // before it accepts. Each successful probe therefore leaves a closed connection for the server
  // to take off that queue.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct Spawned {
  pid_t pid = -1;
  // Stays -1 when the output goes to a log. Otherwise the caller owns it and must close it.
  int output = -1;  // read end of the child's standard output, when captured
};

// Runs a program with exactly the given environment; its output goes to `log` or to a pipe.
std::expected<Spawned, std::string> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                          const fs::path* log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (log) {
    posix_spawn_file_actions_addopen(&actions, 1, log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The child carries out the actions in the order they were added, so descriptor 1 is already
    // the log when it is copied to 2. Both streams then share one append position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    // Close-on-exec keeps both original pipe ends out of the program that is run. The copy that
    // dup2 makes on descriptor 1 lacks that flag and so survives.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      std::string error = std::string("pipe: ") + std::strerror(errno);
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(error);
    }
    // Only standard output is captured; standard error stays that of this process.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers but leaves the strings unchanged. The pointers borrow
  // from argv and env, which outlive the call.
  for (auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  Spawned spawned;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below. It
  // looks the program up in this process's PATH, not in the one inside env.
  int rc = ::posix_spawnp(&spawned.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end: while it stayed open, run_tool() would never
  // read the end of the output.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return std::unexpected(argv[0] + ": " + std::strerror(rc));
  }
  spawned.output = pipe_fds[0];
  return spawned;
}

}  // namespace

bool PulseServer::installed() {
  std::stringstream dirs(search_path());
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry is skipped: "/usr/bin::/bin" yields "/usr/bin", "" and "/bin", and only the
    // first and last are tried.
    if (!dir.empty() && ::access((fs::path(dir) / "pulseaudio").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The server is held by a unique_ptr from the first line, so every early return runs the
// destructor, which kills a process already started. The constructor is private, which rules out
// make_unique.
std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(const std::string& name) {
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->folder_ = scratch_dir("pulse", name);
  // The folder for the socket, xdg/pulse, has to exist before the server binds "native" in it.
  for (const char* sub : {"home", "xdg/pulse", "state"}) fs::create_directories(server->folder_ / sub);
  server->socket_ = server->runtime_dir() / "pulse" / "native";
  server->pipe_ = server->folder_ / "pipe-source.fifo";
  server->script_ = server->folder_ / "server.pa";
  std::ofstream script(server->script_);
  // The order of these lines matters: launch() takes the FIFO as the sign that the socket line has
  // already run, so the pipe source must stay below the native protocol module.
  script << "load-module module-native-protocol-unix socket=" << server->socket_.string() << " auth-anonymous=1\n"
         << "load-module module-cli-protocol-unix\n"
         << "load-module module-null-sink sink_name=" << kSinkName << " format=s16le rate=" << kRate
         << " channels=" << int(kChannels) << "\n"
         << "load-module module-null-source source_name=" << kNullSourceName << " format=s16le rate=" << kRate
         << " channels=" << int(kChannels) << "\n"
         << "load-module module-pipe-source source_name=" << kPipeSourceName << " file=" << server->pipe_.string()
         << " format=s16le rate=" << kRate << " channels=" << int(kChannels) << "\n"
         << "set-default-sink " << kSinkName << "\n"
         << "set-default-source " << kNullSourceName << "\n";
  // Closing flushes the buffered text, so the check below also catches a write that fails only
  // now, such as on a full disk.
  script.close();
  if (!script) return std::unexpected("cannot write " + server->script_.string());
  if (auto launched = server->launch(); !launched) return std::unexpected(launched.error());
  return server;
}

PulseServer::~PulseServer() { kill9(); }

// spawn() passes this list as the whole environment, so no variable of the test process reaches
// the server or the tools unless it is named here. pacmd finds the server through the runtime path
// rather than through PULSE_SERVER.
std::vector<std::string> PulseServer::environment() const {
  return {"PATH=" + search_path(),
          "HOME=" + (folder_ / "home").string(),
          "XDG_RUNTIME_DIR=" + runtime_dir().string(),
          "XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string(),
          "PULSE_RUNTIME_PATH=" + (runtime_dir() / "pulse").string(),
          "PULSE_STATE_PATH=" + (folder_ / "state").string(),
          "PULSE_SERVER=unix:" + socket_.string()};
}

std::map<std::string, std::string> PulseServer::client_environment() const {
  return {{"PULSE_SERVER", "unix:" + socket_.string()},
          {"HOME", (folder_ / "home").string()},
          {"XDG_RUNTIME_DIR", runtime_dir().string()}};
}

// The log is opened for appending, so after a restart this text holds the output of the earlier
// servers too. A log that cannot be opened gives an empty string.
std::string PulseServer::log() const {
  std::ifstream in(folder_ / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects that no server is running, because pid_ is overwritten; restart() calls kill9() first
// for that reason.
std::expected<void, std::string> PulseServer::launch() {
  fs::path log_path = folder_ / "server.log";
  // An earlier server's end must not be reported by condition() as that of the new one.
  ended_.clear();
  // A killed server leaves its pipe source's FIFO behind, and the module refuses to make it again.
  std::error_code ignored;
  fs::remove(pipe_, ignored);
  auto spawned = spawn({"pulseaudio", "-n", "-F", script_.string(), "--daemonize=no", "--exit-idle-time=-1",
                        "--disable-shm=yes", "--log-target=stderr"},
                       environment(), &log_path);
  if (!spawned) return std::unexpected(spawned.error());
  pid_ = spawned->pid;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG this returns 0 while the server runs. Getting its pid back means it has exited
    // and is now reaped, so pid_ is cleared and a later kill9() does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("the PulseAudio server exited at start:\n" + log());
    }
    // The server loads the pipe source after the socket, and accepts nothing before its script
    // is loaded: the socket is tried once the FIFO is there. (Tried every turn, the probes
    // queued behind a server loading slowly on a busy machine filled its listen queue, and the
    // test's own client was then refused.)
    if (fs::exists(pipe_) && socket_answers(socket_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The server is killed before its log is read, so the log in the error is complete and no
  // process stays behind.
  kill9();
  return std::unexpected("the PulseAudio server did not start:\n" + log());
}

std::expected<std::string, std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  return run_tool("pactl", args);
}

std::expected<void, std::string> PulseServer::kill_sink_input(std::uint32_t index) const {
  // pactl cannot kill a stream; pacmd speaks to the command-line module the script loads.
  auto done = run_tool("pacmd", {"kill-sink-input", std::to_string(index)});
  if (!done) return std::unexpected(done.error());
  // Success means that pacmd printed nothing: output counts as an error even when the exit status
  // is 0.
  if (!done->empty()) return std::unexpected("pacmd: " + *done);
  return {};
}

std::expected<std::string, std::string> PulseServer::run_tool(const std::string& program,
                                                              const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = spawn(argv, environment(), nullptr);
  if (!spawned) return std::unexpected(spawned.error());
  std::string output;
  char buffer[4096];
  // The output is drained before waitpid. In the other order, a tool that filled the pipe would
  // block on its write while this process waited for it to exit.
  for (;;) {
    ssize_t got = ::read(spawned->output, buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(spawned->output);
  int status = 0;
  ::waitpid(spawned->pid, &status, 0);
  // The exit status has a meaning only after a normal exit, so a tool ended by a signal is caught
  // by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(program + " failed: " + output);
  }
  return output;
}

std::expected<std::uint32_t, std::string> PulseServer::load_module(const std::string& module,
                                                                   const std::string& args) const {
  auto printed = pactl({"load-module", module, args});
  if (!printed) return std::unexpected(printed.error());
  try {
    // stoul stops at the first character that is no digit, so "23\n" gives 23. Text without a
    // leading number throws, and the handler turns that into an error.
    return static_cast<std::uint32_t>(std::stoul(*printed));
  } catch (const std::exception&) {
    return std::unexpected("pactl load-module printed " + *printed);
  }
}

std::expected<void, std::string> PulseServer::unload_module(std::uint32_t index) const {
  auto done = pactl({"unload-module", std::to_string(index)});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> PulseServer::set_default_sink(const std::string& name) const {
  auto done = pactl({"set-default-sink", name});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> PulseServer::set_default_source(const std::string& name) const {
  auto done = pactl({"set-default-source", name});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> PulseServer::write_pipe(const std::vector<std::uint8_t>& bytes) const {
  // The server holds the FIFO open for reading, so this open does not wait for a reader.
  int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + pipe_.string() + ": " + std::strerror(errno));
  // Non-blocking mode was needed only for the open, which fails at once if there is no reader.
  // With it cleared, a write waits while the FIFO is full: one second of sound is 48000 * 2
  // channels * 2 bytes = 192000 bytes, more than a Linux FIFO holds by default.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is taken before close, which may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected("write to the pipe source: " + error);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

void PulseServer::kill9() {
  // Makes a second call harmless, and keeps kill from getting 0 or a negative number, which would
  // address a group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string PulseServer::condition() {
  if (pid_ > 0) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      // The text is kept in ended_ because the status can be collected only once; later calls find
      // pid_ at -1 and repeat it.
      ended_ = WIFSIGNALED(status) ? "the server (pid " + std::to_string(pid_) + ") was killed by signal " +
                                         std::to_string(WTERMSIG(status))
                                   : "the server (pid " + std::to_string(pid_) + ") exited with status " +
                                         std::to_string(WEXITSTATUS(status));
      pid_ = -1;
    }
  }
  const std::string state = pid_ > 0 ? "the server (pid " + std::to_string(pid_) + ") still runs"
                            : ended_.empty() ? std::string("the server was stopped by the test")
                                             : ended_;
  return state + "; its log:\n" + log();
}

std::expected<void, std::string> PulseServer::restart() {
  // The folder, script and socket path stay as start() set them, so a client can reconnect with
  // the environment it already has.
  kill9();
  return launch();
}

}  // namespace venlox::testing
