/*
 * Lets one process per executable, user and data directory hold a lock, and passes the arguments
 * of later launches to it. acquire_single_instance hashes those three values into a key that names
 * a lock file and a Unix socket. Whoever gets the lock listens on the socket from a thread of its
 * own; a launch that finds it taken connects and sends its arguments. The thread reads one
 * connection at a time and queues the result in a LaunchChannel, from which the receiver takes it.
 * When no lock can be set up, the outcome is NoGuard.
 */
#include "venlox/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/program_file.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::desktop {
namespace fs = std::filesystem;
using core::UniqueFd;

namespace {

// 40 attempts with 25 ms after each give about one second, enough to bridge the gap between the
// first instance taking the lock and listening on its socket.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(25);
// Most bytes taken from one launch. Reading stops there, and what has arrived by then is still
// delivered.
constexpr std::size_t kMaxPayload = 65536;
// Out of descriptors or memory: the pending connection stays queued, so accepting again
// at once would fail again at full speed.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
// Covers the whole connection, not each read, so a sender that trickles bytes cannot hold up the
// launches queued behind it.
constexpr auto kLaunchReadLimit = std::chrono::seconds(2);

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string error_text(const std::error_code& ec) { return core::io_error_text(ec); }

// Resolving links gives a program started through a symlink the same key as one started directly.
// A path that cannot be resolved is kept as given.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// False when the path and its terminating zero do not fit. On Linux sun_path has 108 bytes, so 107
// characters is the longest path accepted.
bool fill_sockaddr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits until `fd` is readable, the stop event comes (a failed wait counts as a stop), or
// `limit_ms` passes (-1: no limit).
enum class Readiness { Ready, Stopped, TimedOut };
// A negative `fd` is ignored by poll, which turns the call into a sleep that the stop event can
// cut short. Ready also covers a hang-up or an error on `fd`; the accept or read that follows
// reports it.
Readiness wait_readable(int fd, int stop, int limit_ms) {
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(watched, 2, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the other results, so a stop wins even when a connection or data is waiting
    // too.
    if (n < 0 || watched[1].revents != 0) return Readiness::Stopped;
    if (n == 0) return Readiness::TimedOut;
    return Readiness::Ready;
  }
}

// Body of the listener thread. It owns the listening socket, which closes when the thread returns,
// but only borrows `stop`: the guard must keep that descriptor open until the thread is joined.
void serve_later_launches(UniqueFd listener, int stop, std::shared_ptr<LaunchChannel> channel) {
  ::pthread_setname_np(::pthread_self(), "venlox-instance");
  for (;;) {
    if (wait_readable(listener.get(), stop, -1) == Readiness::Stopped) return;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const AcceptFailure next = after_accept_failure(errno);
      if (next == AcceptFailure::Stop) return;
      // No descriptor to watch here, just a 200 ms pause that still ends at once on a stop.
      if (next == AcceptFailure::Pause && wait_readable(-1, stop, static_cast<int>(kAcceptPause.count())) == Readiness::Stopped) return;
      continue;
    }
    UniqueFd conn(fd);
    std::string payload;
    bool failed = false;
    char buf[4096];
    // A launch that connects and then says nothing is given up after 2 s.
    const auto deadline = std::chrono::steady_clock::now() + kLaunchReadLimit;
    while (payload.size() < kMaxPayload) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Past the deadline `left` is negative, and poll takes a negative limit as no limit. Clamped
      // to 0, it checks once and reports the timeout.
      const Readiness ready = wait_readable(fd, stop, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (ready == Readiness::Stopped) return;
      if (ready == Readiness::TimedOut) {
        failed = true;
        break;
      }
      // The request shrinks near the cap: with 65000 bytes held, at most 536 more are read.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxPayload - payload.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      // The sender closes its socket after writing, and that end of stream marks the payload as
      // complete.
      if (n == 0) break;
      payload.append(buf, static_cast<std::size_t>(n));
    }
    conn.reset();
    // A payload broken off by an error or the deadline may end in the middle of an argument, so
    // none of it is delivered.
    if (failed) continue;
    if (!channel->receiver_open()) return;
    channel->send(split_launch_payload(payload));
  }
}

// The event's counter is not read anywhere, so once written it stays readable and each later wait
// of the thread sees it too. The join comes before the reset because the thread polls the
// descriptor by number, which could be reused once closed. A second call finds nothing left to do.
void stop_instance_listener(InstanceGuard& guard) {
  if (guard.listener_stop) {
    // An eventfd accepts only whole 8-byte values.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(guard.listener_stop.get(), &one, sizeof one);
  }
  if (guard.listener.joinable()) guard.listener.join();
  guard.listener_stop.reset();
}

// The temporary directory: TMPDIR when set, else /tmp.
fs::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? fs::path(tmp) : fs::path("/tmp");
}

// Someone else's folder, a link, or one others can reach into cannot hold our lock and
// socket: whoever owns it could listen there and receive the join links of later launches.
bool private_to(const fs::path& dir, unsigned uid) {
  struct stat st{};
  // lstat does not follow a link, so a link fails the directory test even if its target would
  // pass. Mode 0700 is accepted, 0750 is not.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0;
}

// The private fallback folder of this user below `base`.
std::optional<fs::path> private_temp_runtime_dir(unsigned uid, const fs::path& base = temp_base()) {
  const fs::path dir = base / ("venlox-" + std::to_string(uid));
  // A folder left from an earlier run is fine, but another user may have made one under this name,
  // so the check below runs in either case.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_to(dir, uid)) return std::nullopt;
  return dir;
}

}  // namespace

// Retry is for a signal or a fault of a single connection, Pause for a shortage that may pass.
AcceptFailure after_accept_failure(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return AcceptFailure::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Pause;
    default:  // the listening socket itself is unusable
      return AcceptFailure::Stop;
  }
}

void LaunchChannel::send(std::vector<std::string> args) {
  {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(args));
  }
  // Notified after unlocking, so the woken receiver does not run straight into a held lock.
  ready_.notify_one();
}

// Blocks until a launch is queued or the channel is closed. Launches queued before the close are
// still handed out; nullopt comes only once the queue is empty as well.
std::optional<std::vector<std::string>> LaunchChannel::receive() {
  std::unique_lock g(lock_);
  ready_.wait(g, [&] { return !queue_.empty() || !receiver_open_; });
  if (queue_.empty()) return std::nullopt;
  auto out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void LaunchChannel::close_receiver() {
  {
    std::lock_guard g(lock_);
    receiver_open_ = false;
  }
  // Without this, a receiver waiting on an empty queue would not notice the close.
  ready_.notify_all();
}

bool LaunchChannel::receiver_open() {
  std::lock_guard g(lock_);
  return receiver_open_;
}

// The first caller gets the channel, later ones a null pointer.
std::shared_ptr<LaunchChannel> InstanceGuard::take_receiver() {
  std::lock_guard g(receiver_lock);
  return std::exchange(receiver, nullptr);
}

// Destroying a std::thread that is still joinable would end the program, so the thread is joined
// first.
InstanceGuard::~InstanceGuard() { stop_instance_listener(*this); }

// The lock goes last. Once it is free, another process may bind its own socket under the same
// path, and an unlink after that would remove the new one.
void release_instance_guard(InstanceGuard& guard) {
  ::unlink(guard.socket_path.c_str());
  // If the receiver was already taken, closing the channel is left to whoever took it.
  if (auto r = guard.take_receiver()) r->close_receiver();
  stop_instance_listener(guard);
  guard.lock_file.reset();
}

// Undoes the joining in forward_arguments: "a", zero, "b" gives two arguments, and a trailing zero
// gives an empty last one. An empty payload, from a launch without arguments, gives an empty list.
std::vector<std::string> split_launch_payload(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::string text = text::utf8_lossy(bytes);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto zero = text.find('\0', start);
    if (zero == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, zero - start));
    start = zero + 1;
  }
}

// The zero bytes keep the fields apart: without them "/a" with uid 11 and "/a1" with uid 1 would
// hash alike. Any change to the label, the order or the separators gives a different key, and a
// new build would then not find a running older one. The first 16 bytes of the digest become 32
// hex digits.
std::string instance_key(const fs::path& executable, unsigned uid, const fs::path& data_dir) {
  crypto::Hasher h(crypto::HashAlg::Sha256);
  static constexpr char label[] = "venlox-single-instance-v1";  // followed by its zero byte
  h.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(label), sizeof label));
  h.update(crypto::as_bytes(executable.native()));
  const std::string uid_text = std::string(1, '\0') + std::to_string(uid) + std::string(1, '\0');
  h.update(crypto::as_bytes(uid_text));
  h.update(crypto::as_bytes(data_dir.native()));
  const auto digest = h.finish();
  return api::hex_encode(std::span(digest).first(16));
}

std::optional<fs::path> instance_runtime_dir(unsigned uid) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (private_to(xdg, uid)) return fs::path(xdg);
    core::diag_log("[single-instance] XDG_RUNTIME_DIR is not a folder private to this user; using the fallback folder");
  }
  return private_temp_runtime_dir(uid);
}

// The name takes 44 characters, so /run/user/1000 gives a path of 59, while a folder of 55
// characters reaches 100 and is replaced. Only the socket moves; the lock file stays in the
// runtime folder.
fs::path instance_socket_path(const fs::path& runtime_dir, const std::string& key) {
  const std::string name = "venlox-" + key + ".sock";
  fs::path p = runtime_dir / name;
  // Unix socket addresses are short; a long folder puts the socket below /tmp instead,
  // in this user's private folder there, never straight into the shared /tmp where
  // another user could take the name first and receive our arguments.
  if (p.native().size() >= 100) {
    if (auto own = private_temp_runtime_dir(::getuid(), "/tmp")) return *own / name;
  }
  return p;
}

InstanceEnvironment current_instance_environment() {
  InstanceEnvironment env;
  // An AppImage is mounted at a new place for each run, so the path of the image file is used; the
  // path of the program inside it would give a new key every time.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] != '\0') {
    env.executable = canonical_or_same(appimage);
  } else {
    if (auto exe = core::running_executable()) env.executable = canonical_or_same(*exe);
  }
  env.uid = ::getuid();
  // Taken before the chosen server is loaded, so the data directory itself.
  env.data_dir = core::data_dir();
  // Left empty when no private folder is found, which acquire_single_instance answers with
  // NoGuard.
  if (auto dir = instance_runtime_dir(env.uid)) env.runtime_dir = *dir;
  return env;
}

// Arguments are joined by single zero bytes with none at the end. Only connecting is retried; a
// failed write is not, since part of the payload may already have arrived.
std::expected<void, std::error_code> forward_arguments(const fs::path& socket_path,
                                                       const std::vector<std::string>& args) {
  std::string payload;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) payload += '\0';
    payload += text::utf8_lossy(args[i]);
  }
  sockaddr_un addr{};
  if (!fill_sockaddr(socket_path, addr)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::error_code last;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(last_error());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      auto written = core::write_all(fd.get(), crypto::as_bytes(payload));
      if (!written) return std::unexpected(written.error());
      return {};
    }
    // Saved before the sleep, which may change errno.
    last = last_error();
    std::this_thread::sleep_for(kConnectPause);
  }
  return std::unexpected(last);
}

InstanceOutcome acquire_single_instance(const InstanceEnvironment& env, const std::vector<std::string>& args) {
  if (!env.executable) return NoGuard{};
  if (env.runtime_dir.empty()) {
    core::diag_log("[single-instance] cannot open the lock file, running anyway: no private runtime folder");
    return NoGuard{};
  }
  const std::string key = instance_key(*env.executable, env.uid, env.data_dir);
  const fs::path lock_path = env.runtime_dir / ("venlox-" + key + ".lock");
  // O_NOFOLLOW refuses a link planted under the lock's name. O_CLOEXEC keeps the descriptor out of
  // programs started later, which would otherwise hold the lock after this process has ended.
  UniqueFd lock_file(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock_file) {
    core::diag_logf("[single-instance] cannot open the lock file, running anyway: {}", error_text(last_error()));
    return NoGuard{};
  }
  int rc;
  do {
    rc = ::flock(lock_file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const fs::path socket_path = instance_socket_path(env.runtime_dir, key);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      core::diag_logf("[single-instance] cannot lock, running anyway: {}", error_text(last_error()));
      return NoGuard{};
    }
    // Another process holds the lock, so the outcome is Forwarded even if the arguments did not
    // get through.
    if (auto sent = forward_arguments(socket_path, args); !sent)
      core::diag_logf("[single-instance] could not reach the running instance: {}", error_text(sent.error()));
    return Forwarded{};
  }

  auto guard = std::make_unique<InstanceGuard>();
  guard->socket_path = socket_path;
  guard->lock_file = std::move(lock_file);
  auto channel = std::make_shared<LaunchChannel>();
  guard->receiver = channel;

  ::unlink(socket_path.c_str());
  // Moves the guard out, so each use must return at once. The lock is still held, so this process
  // remains the single instance, only without a listener.
  auto fail_listen = [&](std::error_code ec) {
    core::diag_logf("[single-instance] cannot listen; later launches will not raise this one: {}", error_text(ec));
    return InstanceOutcome(std::move(guard));
  };
  sockaddr_un addr{};
  if (!fill_sockaddr(socket_path, addr)) return fail_listen(std::make_error_code(std::errc::filename_too_long));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail_listen(last_error());
  // Bind under a umask that leaves the socket owner-only from the moment it exists.
  const mode_t old_mask = ::umask(0177);
  // Mode 0777 less the mask 0177 leaves 0600. The mask applies to the whole process, so it is
  // restored before the result is looked at.
  const int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::error_code bind_error = bound == 0 ? std::error_code{} : last_error();
  ::umask(old_mask);
  if (bound != 0) return fail_listen(bind_error);
  if (::listen(listener.get(), SOMAXCONN) != 0) return fail_listen(last_error());
  while (::chmod(socket_path.c_str(), 0600) != 0) {
    if (errno != EINTR) return fail_listen(last_error());
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return fail_listen(last_error());
  try {
    // The thread gets the bare number of the stop descriptor and its own share of the channel.
    guard->listener = std::thread(serve_later_launches, std::move(listener), stop.get(), channel);
  } catch (const std::system_error& refused) {
    return fail_listen(refused.code());
  }
  // Moving the owner does not change the descriptor number the thread is already polling.
  guard->listener_stop = std::move(stop);
  return InstanceOutcome(std::move(guard));
}

InstanceOutcome acquire_single_instance(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(text::utf8_lossy(std::string_view(argv[i])));
  return acquire_single_instance(current_instance_environment(), args);
}

}  // namespace venlox::desktop
