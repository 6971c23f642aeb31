#pragma once
// A watch over the sound server's devices: a connection of its own, driven on the calling
// thread by its own libpulse main loop, subscribed to sink, source and server events. It tells
// its handler about plugs, unplugs and server changes (a new default device) and ignores the
// rest (volume, mute, port and state changes). Each handshake step must be answered within a
// limit, so a server that accepts and never answers cannot hold the thread; once subscribed the
// watch waits without limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "pcmlink/pulse/client.hpp"

namespace pcmlink {

// The subscription: sinks, sources and the server (SINK | SOURCE | SERVER).
inline constexpr std::uint32_t kWatchSubscriptionMask = 0x0083;
inline constexpr std::chrono::milliseconds kWatchStepLimit{2000};
// What the watch ends with when the socket is gone before it could look it up.
inline constexpr const char* kNoServerSocketText = "no server socket";

// A subscription event as the server sends it: the facility in the low four bits, the kind
// (new 0x00, change 0x10, remove 0x20) in the next two. True for a sink or source that came or
// went, and for any server event.
bool is_device_change_event(std::uint32_t event);

struct ServerWatchOptions {
  // The one property the connection announces, "application.name".
  std::string client_name;
  // Each of the two handshake steps (connected and ready; the subscription acknowledged).
  std::chrono::milliseconds step_limit = kWatchStepLimit;
  // A descriptor that, once readable, ends the watch as a handler asking to stop would; -1 for
  // none. The owner of the thread uses it to end the watch and wait for it.
  int stop_fd = -1;
};

struct ServerWatchHandlers {
  // Once, when the subscription is acknowledged.
  std::function<void()> subscribed;
  // Once per device change; false ends the watch quietly.
  std::function<bool()> device_changed;
};

// Runs until the connection fails (its text) or a handler asks to stop (success). Everything the
// connection held is released before it returns.
std::expected<void, std::string> run_server_watch(const PulseEnvironment& env, const ServerWatchOptions& options,
                                                  const ServerWatchHandlers& handlers);

}  // namespace pcmlink
