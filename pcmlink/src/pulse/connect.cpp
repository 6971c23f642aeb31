#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "reactor.hpp"

namespace pcmlink {

namespace {

// The protocol version this client speaks.
constexpr std::uint16_t kOurProtocolVersion = 35;

bool exists_writable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) != 0;
}

bool stat_succeeds(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> home_folder(const PulseEnvironment& env) {
  if (auto home = env.variable("HOME"); home && !home->empty()) return home;
  if (env.account_home) return env.account_home();
  return std::nullopt;
}

// An error of the handshake as the client reports it, by how far the handshake had come.
PulseClientError handshake_error(pa_context_state_t reached, int code) {
  std::string text = pa_strerror(code);
  if (reached == PA_CONTEXT_UNCONNECTED || reached == PA_CONTEXT_CONNECTING) {
    return PulseClientError::io(std::move(text));
  }
  switch (code) {
    case PA_ERR_PROTOCOL:
      return PulseClientError::protocol(PulseClientError::ProtocolCase::InvalidMessage, std::move(text));
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_IO:
      return PulseClientError::io(std::move(text));
    case PA_ERR_VERSION:
      return PulseClientError::protocol(PulseClientError::ProtocolCase::UnsupportedVersion, std::move(text));
    default:
      return PulseClientError::server_error(static_cast<std::uint32_t>(code));
  }
}

void on_context_state(pa_context* context, void* userdata) {
  auto& reactor = *static_cast<detail::Reactor*>(userdata);
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    if (auto slot = reactor.connect_slot) {
      reactor.connect_slot.reset();
      std::uint32_t server = pa_context_get_server_protocol_version(context);
      std::uint32_t ours = pa_context_get_protocol_version(context);
      auto negotiated = static_cast<std::uint16_t>(std::min<std::uint32_t>(server & 0xffff, kOurProtocolVersion));
      // libpulse speaks the smaller of its own version and the server's; it must be ours.
      if (std::min<std::uint32_t>(server & 0xffff, ours) != negotiated) {
        reactor.stop = true;
        slot->complete(std::unexpected(PulseClientError::protocol(
            PulseClientError::ProtocolCase::UnsupportedVersion, std::to_string(ours))));
        return;
      }
      reactor.shared->protocol_version = negotiated;
      reactor.shared->server_protocol_version = static_cast<std::uint16_t>(server & 0xffff);
      slot->complete(std::monostate{});
    }
  } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    reactor.stop = true;
    if (auto slot = reactor.connect_slot) {
      reactor.connect_slot.reset();
      slot->complete(std::unexpected(handshake_error(reactor.last_state, pa_context_errno(context))));
    }
  }
  reactor.last_state = state;
}

}  // namespace

PulseEnvironment PulseEnvironment::of_process() {
  PulseEnvironment env;
  env.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  env.account_home = []() -> std::optional<std::string> {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  };
  env.process_id = static_cast<std::uint32_t>(::getpid());
  return env;
}

std::optional<std::filesystem::path> find_server_socket(const PulseEnvironment& env) {
  std::vector<std::filesystem::path> candidates;
  if (auto server = env.variable("PULSE_SERVER"); server && server->starts_with("unix:")) {
    candidates.emplace_back(server->substr(5));
  }
  for (const char* name : {"PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR"}) {
    if (auto folder = env.variable(name)) candidates.push_back(std::filesystem::path(*folder) / "pulse" / "native");
  }
  for (auto& candidate : candidates) {
    if (!candidate.empty() && exists_writable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_cookie(const PulseEnvironment& env) {
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  if (auto cookie = env.variable("PULSE_COOKIE")) candidates.emplace_back(*cookie);
  candidates.push_back(std::filesystem::path(*home) / ".config" / "pulse" / "cookie");
  candidates.push_back(std::filesystem::path(*home) / ".pulse-cookie");
  for (auto& candidate : candidates) {
    if (!candidate.empty() && stat_succeeds(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<PulseClient, PulseClientError> pulse_connect(const PulseEnvironment& env) {
  auto socket = find_server_socket(env);
  if (!socket) return std::unexpected(PulseClientError::no_server_socket());
  auto cookie = find_cookie(env);
  std::string client_name = fmt::format("pcmlink-pulseaudio-{}", env.process_id);

  auto shared = std::make_shared<detail::ReactorShared>();
  if (shared->waker < 0) return std::unexpected(PulseClientError::io("cannot create the reactor's waker"));
  shared->description = "unix:" + socket->string();

  auto reactor = std::make_unique<detail::Reactor>();
  reactor->shared = shared;
  reactor->mainloop = pa_mainloop_new();
  if (!reactor->mainloop) return std::unexpected(PulseClientError::io("cannot create the main loop"));
  pa_mainloop_api* api = pa_mainloop_get_api(reactor->mainloop);

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, client_name.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(env.process_id).c_str());
  reactor->context = pa_context_new_with_proplist(api, client_name.c_str(), properties);
  pa_proplist_free(properties);
  if (!reactor->context) return std::unexpected(PulseClientError::io("cannot create the client context"));
  // A cookie that cannot be read is as none: the server may still let us in.
  if (cookie) (void)pa_context_load_cookie_from_file(reactor->context, cookie->c_str());

  reactor->waker_event = api->io_new(api, shared->waker, PA_IO_EVENT_INPUT, detail::on_waker_readable, reactor.get());
  auto connected = std::make_shared<detail::ReplySlot<std::monostate>>();
  reactor->connect_slot = connected;
  pa_context_set_state_callback(reactor->context, on_context_state, reactor.get());
  if (pa_context_connect(reactor->context, shared->description.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(PulseClientError::io(pa_strerror(pa_context_errno(reactor->context))));
  }

  // From here the client core owns the connection: when it goes, the reactor ends.
  // The core owns the reactor's thread too, and joins it when the last handle goes.
  auto core = std::make_shared<detail::ClientCore>();
  core->shared = shared;
  try {
    core->reactor = std::thread([owned = std::move(reactor)]() mutable { owned->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(PulseClientError::io(fmt::format("cannot start the reactor thread: {}", error.what())));
  }
  PulseClient client(std::move(core));
  if (auto result = connected->wait(kServerReplyLimit); !result) return std::unexpected(result.error());
  return client;
}

const std::string& PulseClient::description() const { return core_->shared->description; }
std::uint16_t PulseClient::protocol_version() const { return core_->shared->protocol_version; }
std::uint16_t PulseClient::server_protocol_version() const { return core_->shared->server_protocol_version; }
detail::ReactorShared& PulseClient::reactor() const { return *core_->shared; }

void StreamNotice::complete() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) return;
    state_ = State::Done;
  }
  changed_.notify_all();
}

void StreamNotice::fail() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) return;
    state_ = State::Failed;
  }
  changed_.notify_all();
}

StreamNotice::State StreamNotice::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return state_ != State::Pending; });
  return state_;
}

StreamNotice::State StreamNotice::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return state_ != State::Pending; });
  return state_;
}

}  // namespace pcmlink
