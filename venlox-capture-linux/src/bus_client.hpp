#pragma once
// A small client of the D-Bus session bus on the helper's single-threaded runtime: sd-bus
// does the protocol, and the runtime waits on its descriptor (and its time-out) between
// rounds of sd_bus_process, so a reply or signal is handled without a thread of its own.
#include <systemd/sd-bus.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace venlox::capture_helper::bus {

struct UnrefMessage {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, UnrefMessage>;

struct UnrefBus {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, UnrefBus>;

struct UnrefSlot {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, UnrefSlot>;

// The description of a negative sd-bus result.
std::string describe(int negative_errno);

// The session bus (DBUS_SESSION_BUS_ADDRESS, else the bus in XDG_RUNTIME_DIR).
std::expected<BusPtr, std::string> open_session_bus();

// Runs the bus until `ready` holds; an error when the connection breaks first.
boost::asio::awaitable<std::expected<void, std::string>> run_until(sd_bus* bus, const std::function<bool()>& ready);

// Sends `call` and waits for its reply; an error reply becomes "name: message".
boost::asio::awaitable<std::expected<Message, std::string>> call(sd_bus* bus, sd_bus_message* call);

// A signal subscription that keeps the latest matching message until it is taken.
struct SignalCatch {
  Slot slot;
  Message received;
};

// Subscribes to `member` of `interface` on `path` from any sender.
std::expected<std::unique_ptr<SignalCatch>, std::string> catch_signal(sd_bus* bus, const std::string& path,
                                                                      const char* interface, const char* member);

// Waits until the subscription has caught its signal and hands it over.
boost::asio::awaitable<std::expected<Message, std::string>> next_signal(sd_bus* bus, SignalCatch& caught);

}  // namespace venlox::capture_helper::bus
